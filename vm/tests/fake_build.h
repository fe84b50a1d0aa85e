// A build tree for vm/verdicts made of stand-ins (vm/tests/data/fake-build)
// and of the build's own commands, linked into BIN.
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/run.h"

// BIN gets each of STAND_INS from vm/tests/data/fake-build and each of
// OURS from the build.
inline void link_fake_build(const std::string &bin, std::initializer_list<const char *> stand_ins,
			    std::initializer_list<const char *> ours)
{
	for (const char *name : stand_ins)
		ASSERT_EQ(0,
			  symlink((PLEX_SOURCE_DIR "/vm/tests/data/fake-build/" + std::string(name))
					  .c_str(),
				  (bin + "/" + name).c_str()));
	for (const char *name : ours)
		ASSERT_EQ(0, symlink(plex_bin(name).c_str(), (bin + "/" + name).c_str()));
}
