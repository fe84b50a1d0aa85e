// Reads and writes a simulated device's BAR 0 as the command line says and
// prints what the reads saw, one "OFFSET VALUE" line each, so that model
// tests can hold a model to what the hardware does with an access in a
// given state.
//
//	model_poke BDF OP...      (memory space and bus mastering are turned on first)
//	  wN:OFFSET=VALUE   write N bytes (1, 2, 4 or 8)
//	  rN:OFFSET         read N bytes and print them
//	  fsp:W,W,...       put 32-bit words into the FSP's shared memory at
//	                    the queue offset and hand them to its command queue
#include <linux/pci_regs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "../../../vfio/lib/drivers/mmio.h"
#include "libvfio/libvfio.h"

#include "../nv_falcon_regs.h"

namespace {

bool parse(std::string_view text, uint64_t *out)
{
	char buf[32];
	if (text.empty() || text.size() >= sizeof(buf))
		return false;
	memcpy(buf, text.data(), text.size());
	buf[text.size()] = 0;
	char *end;
	*out = strtoull(buf, &end, 0);
	return *end == 0;
}

void fsp_send(void *bar0, std::string_view words)
{
	using namespace sim_nv_falcon;
	uint32_t n = 0;
	mmio_write32(bar0, FSP_EMEMC.offset, FSP_QUEUE_EMEM_OFFSET | EMEMC_AINCW | EMEMC_AINCR);
	while (!words.empty()) {
		size_t comma = words.find(',');
		uint64_t w;
		if (!parse(words.substr(0, comma), &w))
			exit(2);
		mmio_write32(bar0, FSP_EMEMD.offset, (uint32_t)w);
		n++;
		words = comma == std::string_view::npos ? std::string_view()
							: words.substr(comma + 1);
	}
	mmio_write32(bar0, FSP_QUEUE_TAIL.offset, FSP_QUEUE_EMEM_OFFSET + 4 * (n - 1));
	mmio_write32(bar0, FSP_QUEUE_HEAD.offset, FSP_QUEUE_EMEM_OFFSET);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	struct iommu *iommu = iommu_init("iommufd");
	vfio_pci_device *device = vfio_pci_device_init(argv[1], iommu);
	void *bar0 = device->bars[0].vaddr;
	vfio_pci_config_writew(device, PCI_COMMAND,
			       vfio_pci_config_readw(device, PCI_COMMAND) | PCI_COMMAND_MEMORY |
				       PCI_COMMAND_MASTER);
	for (int i = 2; i < argc; i++) {
		std::string_view op = argv[i];
		if (op.starts_with("fsp:")) {
			fsp_send(bar0, op.substr(4));
			continue;
		}
		size_t colon = op.find(':'), eq = op.find('=');
		uint64_t width, offset, value = 0;
		if (op.size() < 2 || colon != 2 || !parse(op.substr(1, 1), &width) ||
		    !parse(op.substr(colon + 1, eq == std::string_view::npos ? eq : eq - colon - 1),
			   &offset))
			return 2;
		if (op[0] == 'w') {
			if (eq == std::string_view::npos || !parse(op.substr(eq + 1), &value))
				return 2;
			switch (width) {
			case 1:
				mmio_write8(bar0, offset, value);
				break;
			case 2:
				mmio_write16(bar0, offset, value);
				break;
			case 4:
				mmio_write32(bar0, offset, value);
				break;
			case 8:
				mmio_write64(bar0, offset, value);
				break;
			default:
				return 2;
			}
		} else if (op[0] == 'r') {
			switch (width) {
			case 1:
				value = mmio_read8(bar0, offset);
				break;
			case 2:
				value = mmio_read16(bar0, offset);
				break;
			case 4:
				value = mmio_read32(bar0, offset);
				break;
			case 8:
				value = mmio_read64(bar0, offset);
				break;
			default:
				return 2;
			}
			printf("0x%lx 0x%lx\n", offset, value);
		} else {
			return 2;
		}
	}
	fflush(stdout);
	vfio_pci_device_cleanup(device);
	iommu_cleanup(iommu);
	return 0;
}
