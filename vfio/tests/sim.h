// Running a VFIO program against the simulated platform.
#pragma once

#include <string>
#include <vector>

#include "testsupport/run.h"

// vfio-sim --device DEVICE ... -- PROGRAM ARGS...; each DEVICE is
// "BDF=KIND[,OPTION=VALUE...]".
run_result run_sim(const std::vector<std::string> &devices, const std::string &program,
		   const std::vector<std::string> &args = {}, run_options opt = {});

// The same for any command line (a shell that looks at the platform
// around a program, for instance).
run_result run_sim_command(const std::vector<std::string> &devices,
			   const std::vector<std::string> &command, run_options opt = {});

// The same with our ioctl shim between the program and the platform,
// answering the requests in `answers` ("0x3b85=-22,...") itself.
run_result run_sim_answering(const std::string &answers, const std::vector<std::string> &devices,
			     const std::string &program, const std::vector<std::string> &args = {},
			     run_options opt = {});

// A huge-page pool grown or shrunk to hold free_wanted free pages (as
// far as the kernel can) for the life of the object, and put back as it
// was afterwards.
class hugepage_pool {
public:
	hugepage_pool(unsigned long page_kib, long free_wanted);
	~hugepage_pool();
	long free_pages() const;

private:
	std::string dir_;
	long saved_ = -1;
};
