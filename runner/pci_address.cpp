#include "pci_address.h"

#include <ctype.h>
#include <stdio.h>

namespace {

bool scan(std::string_view text, unsigned v[4])
{
	std::string s(text);
	int used = -1;
	if (sscanf(s.c_str(), "%4x:%2x:%2x.%2x%n", &v[0], &v[1], &v[2], &v[3], &used) != 4)
		return false;
	return used == (int)s.size();
}

} // namespace

bool pci_is_address(std::string_view text)
{
	unsigned v[4];
	return scan(text, v);
}

std::string pci_canonical(std::string_view text)
{
	// The scan alone would take a sign or leading blanks in a field.
	for (char c : text)
		if (!isxdigit((unsigned char)c) && c != ':' && c != '.')
			return {};
	unsigned v[4];
	if (!scan(text, v) || v[2] > 0x1f || v[3] > 7)
		return {};
	char buf[16];
	snprintf(buf, sizeof(buf), "%04x:%02x:%02x.%x", v[0], v[1], v[2], v[3]);
	return buf;
}
