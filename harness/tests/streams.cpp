// Many lines on both streams from the runner, the child and the
// grandchild, for checks that nothing is lost or doubled.
#include <stdio.h>
#include <unistd.h>

#include "harness.h"

FIXTURE(chatty) {};
FIXTURE_VARIANT(chatty)
{
	int id;
};
FIXTURE_VARIANT_ADD(chatty, a) {1};
FIXTURE_VARIANT_ADD(chatty, b) {2};
FIXTURE_SETUP(chatty)
{
	tap_note("setup %d\n", variant->id);
}
FIXTURE_TEARDOWN(chatty)
{
	fprintf(stderr, "teardown %d\n", variant->id);
}

TEST_F(chatty, talks)
{
	for (int i = 0; i < 200; i++) {
		printf("out %d %d\n", variant->id, i);
		fprintf(stderr, "err %d %d\n", variant->id, i);
	}
	// A partial line must arrive too.
	printf("tail %d", variant->id);
}

TEST(plain_talks)
{
	for (int i = 0; i < 200; i++)
		printf("plain %d\n", i);
}

HARNESS_MAIN
