// What the kernel and the machine offer that the programs need, found out
// before a run: a probe per feature, and the reason a test that needs a
// missing one is skipped with.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where the probes look: root is prefixed to every path of the system
// looked at ("" for the machine itself), bin is where the programs are.
struct probe_place {
	std::string root;
	std::string bin;
};

struct feature_decl {
	const char *name;
	const char *how;     // what the probe looks at, for people
	const char *missing; // the reason a test that needs it is skipped with
	bool (*probe)(const probe_place &where);
};

std::span<const feature_decl> feature_table(void);
const feature_decl *feature_find(std::string_view name);

// Each feature's answer, in table order.
struct feature_facts {
	std::vector<bool> present;
	bool has(std::string_view name) const;
};

feature_facts features_probe(const probe_place &where);

// A test's full name, FIXTURE.VARIANT.TEST (FIXTURE.TEST without a
// variant), against a pattern of globs: "NAME" matches the variant or the
// test, "A.B" VARIANT.TEST (or FIXTURE.TEST), "A.B.C" all three.
bool feature_test_matches(std::string_view pattern, std::string_view fixture,
			  std::string_view variant, std::string_view test);
