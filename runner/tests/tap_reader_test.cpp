#include <gtest/gtest.h>
#include "tap_reader.h"
TEST(tap_reader, placeholder) {}
