#include "kernel.h"

#include <stdlib.h>

#include <charconv>

namespace {

bool parse_number(std::string_view *text, unsigned *out, unsigned max)
{
	const char *end = text->data() + text->size();
	auto [next, ec] = std::from_chars(text->data(), end, *out);
	if (ec != std::errc() || *out > max || next == text->data())
		return false;
	text->remove_prefix(next - text->data());
	return true;
}

} // namespace

bool sim_kernel_parse(std::string_view text, sim_kernel_release *out)
{
	sim_kernel_release r;
	if (!parse_number(&text, &r.major, 99) || r.major < 2 || text.empty() || text[0] != '.')
		return false;
	text.remove_prefix(1);
	if (!parse_number(&text, &r.minor, 999))
		return false;
	// What follows the minor number is the release's own business (a
	// patch level, a distribution suffix), as long as it is no digit.
	if (!text.empty() && text[0] >= '0' && text[0] <= '9')
		return false;
	*out = r;
	return true;
}

sim_kernel_release sim_kernel()
{
	sim_kernel_release r;
	if (const char *text = getenv("VFIO_SIM_KERNEL"))
		sim_kernel_parse(text, &r);
	return r;
}

bool sim_kernel_before(sim_kernel_release r)
{
	sim_kernel_release k = sim_kernel();
	if (!k.major)
		return false;
	return k.major != r.major ? k.major < r.major : k.minor < r.minor;
}
