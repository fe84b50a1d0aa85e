/* The same trivial tests written for the Check library, in fork mode. */
#include <check.h>
#include <stdlib.h>

START_TEST(trivial) {}
END_TEST

int main(int argc, char **argv)
{
	int rounds = argc > 1 ? atoi(argv[1]) : 1000;
	Suite *s = suite_create("bench");
	TCase *tc = tcase_create("trivial");
	tcase_add_loop_test(tc, trivial, 0, rounds);
	suite_add_tcase(s, tc);
	SRunner *sr = srunner_create(s);
	srunner_set_fork_status(sr, CK_FORK);
	srunner_run_all(sr, CK_SILENT);
	int failed = srunner_ntests_failed(sr);
	srunner_free(sr);
	return failed ? 1 : 0;
}
