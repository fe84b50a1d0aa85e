// One fixture of three variants and five tests, and nothing else.
#include "harness.h"

FIXTURE(shape) {};
FIXTURE_VARIANT(shape)
{
	int n;
};
FIXTURE_VARIANT_ADD(shape, one) {1};
FIXTURE_VARIANT_ADD(shape, two) {2};
FIXTURE_VARIANT_ADD(shape, three) {3};
FIXTURE_SETUP(shape) {}
FIXTURE_TEARDOWN(shape) {}
TEST_F(shape, a) {}
TEST_F(shape, b) {}
TEST_F(shape, c) {}
TEST_F(shape, d) {}
TEST_F(shape, e) {}

HARNESS_MAIN
