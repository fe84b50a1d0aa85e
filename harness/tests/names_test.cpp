// Display names: "fixture.variant.test", the variant left out when empty,
// cut to 1023 characters exactly as the printf form of the name would be.
#include "harness.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace {

struct NameCase {
	std::string fixture, variant, test;
};

std::string reference(const NameCase &c)
{
	char buf[1024];
	snprintf(buf, sizeof(buf), "%s%s%s.%s", c.fixture.c_str(), c.variant.empty() ? "" : ".",
		 c.variant.c_str(), c.test.c_str());
	return buf;
}

std::string built(const NameCase &c)
{
	harness_fixture f = {.name = c.fixture.c_str()};
	harness_variant v = {.name = c.variant.c_str()};
	harness_test t = {.name = c.test.c_str()};
	char buf[1024];
	memset(buf, 'x', sizeof(buf));
	return plex_harness::test_full_name(&f, &v, &t, buf);
}

TEST(DisplayName, JoinsAndCutsLikeTheFormattedName)
{
	const std::string long_part(1500, 'n');
	const NameCase cases[] = {
		{"global", "", "plain_one"},
		{"unix_sock", "dgram", "reset_closed_embryo"},
		{"f", "v", ""},
		{long_part, "v", "t"},                    // cut inside the fixture name
		{std::string(1019, 'f'), "variant", "t"}, // cut inside the variant
		{std::string(1000, 'f'), "", long_part},  // cut inside the test name
		{std::string(1021, 'f'), "", "t"},        // exactly 1023 characters
		{std::string(1022, 'f'), "", "t"},        // one too many
	};
	for (const NameCase &c : cases) {
		std::string name = built(c);
		EXPECT_EQ(name, reference(c))
			<< c.fixture.size() << "/" << c.variant << "/" << c.test.size();
		EXPECT_LE(name.size(), 1023u);
	}
	EXPECT_EQ(built({"global", "", "plain_one"}), "global.plain_one");
	EXPECT_EQ(built({"unix_sock", "dgram", "peek"}), "unix_sock.dgram.peek");
}

} // namespace
