// PCI address text as it arrives on command lines, in the environment and
// as sysfs directory names. The library's is_bdf and the runner's
// pci_is_address/pci_canonical must agree on what an address is, and the
// canonical form must be an address that maps to itself.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "exit_guard.h"
#include "libvfio/libvfio.h"
#include "pci_address.h"

namespace {

bool only_address_chars(std::string_view s)
{
	return s.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Everything that reads addresses sees C strings: stop at a zero.
	std::string text((const char *)data, strnlen((const char *)data, size));

	bool library = is_bdf(text.c_str());
	bool runner = pci_is_address(text);
	std::string canonical = pci_canonical(text);

	if (library != (runner && only_address_chars(text)))
		abort();
	if (!canonical.empty()) {
		if (!library || !is_bdf(canonical.c_str()) || pci_canonical(canonical) != canonical)
			abort();
	}

	// The trailing-address count over the text split into arguments.
	std::string args = "prog " + text;
	std::vector<char *> argv;
	for (char *tok = strtok(args.data(), " \t\n"); tok; tok = strtok(nullptr, " \t\n"))
		argv.push_back(tok);
	int n = vfio_trailing_bdfs((int)argv.size(), argv.data());
	if (n < 0 || n > (int)argv.size() - 1)
		abort();
	for (int i = (int)argv.size() - n; i < (int)argv.size(); i++)
		if (!is_bdf(argv[i]))
			abort();
	return 0;
}
