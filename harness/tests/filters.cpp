// A registry with plain tests, a fixture with variants and one without.
#include "harness.h"

TEST(plain_one) {}
TEST(foo) {}

FIXTURE(alpha) {};
FIXTURE_VARIANT(alpha)
{
	int n;
};
FIXTURE_VARIANT_ADD(alpha, bla) {1};
FIXTURE_VARIANT_ADD(alpha, blub) {2};
FIXTURE_SETUP(alpha) {}
FIXTURE_TEARDOWN(alpha) {}
TEST_F(alpha, foo) {}
TEST_F(alpha, bar) {}

FIXTURE(beta) {};
FIXTURE_SETUP(beta) {}
FIXTURE_TEARDOWN(beta) {}
TEST_F(beta, foo) {}
TEST_F(beta, baz) {}

FIXTURE(empty) {};
FIXTURE_VARIANT(empty)
{
	int n;
};
FIXTURE_VARIANT_ADD(empty, only) {0};
FIXTURE_SETUP(empty) {}
FIXTURE_TEARDOWN(empty) {}

HARNESS_MAIN
