// Copies through the DMA engine of a Falcon micro-controller inside an
// NVIDIA GPU: each block goes from system memory into the Falcon's own
// memory and back out to its destination. Which Falcon, and how it is
// woken, depends on the GPU architecture; on the newest GPUs the Falcon
// sits behind the firmware security processor (FSP), which must first be
// asked to allow the DMA.
#include <errno.h>
#include <linux/pci_regs.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "../mmio.h"
#include "libvfio/libvfio.h"
#include "nv_falcon_regs.h"

namespace {

// The FBDMA request: one MCTP packet with an NVDM message of type FBDMA
// whose payload asks for it to be enabled.
constexpr uint32_t fsp_fbdma_enable = 1;
constexpr uint32_t fsp_fbdma_command[] = {
	MCTP_HEADER_SOM | MCTP_HEADER_EOM,
	(uint32_t)(MCTP_MSG_TYPE.make(MCTP_MSG_TYPE_VENDOR_PCI) |
		   MCTP_MSG_VENDOR_ID.make(NV_VENDOR_NVIDIA) | NVDM_TYPE.make(NVDM_TYPE_FBDMA)),
	fsp_fbdma_enable,
};
// Word 1 worked out: type 0x7e in the low bits, vendor 0x10de from bit 8 and NVDM type 0x22 from
// bit 24 give 0x2210de7e. The assert catches a field moved by mistake before the message ever
// reaches the FSP.
static_assert(fsp_fbdma_command[0] == 0xc0000000 && fsp_fbdma_command[1] == 0x2210de7e);

// Shared memory from the queues' base, advancing on every access.
constexpr uint32_t fsp_emem_queue_autoinc = NV_FSP_EMEMC_AINCW | NV_FSP_EMEMC_AINCR |
					    (uint32_t)NV_FSP_EMEMC_OFFSET.make(NV_FSP_QUEUE_BASE);
static_assert(fsp_emem_queue_autoinc == 0x03000800);

// A reply has more words than the one answering the FBDMA request needs.
constexpr uint32_t fsp_reply_min_words = NVDM_RESPONSE_STATUS_WORD + 1;
// Size of the reply buffer. A longer reply is cut to this many words when it is copied.
constexpr uint32_t fsp_reply_max_words = 256;

// Poll limits, in milliseconds.
constexpr uint64_t nv_boot_timeout_ms = 5000;
constexpr uint64_t fsp_cmd_queue_timeout_ms = 1000;
constexpr uint64_t fsp_msg_queue_timeout_ms = 5000;
constexpr uint64_t falcon_scrub_timeout_ms = 1000;
constexpr uint64_t falcon_dma_timeout_ms = 1000;

// Poll mask for status registers that must match in every bit, not just in one flag.
constexpr uint32_t all_bits = 0xffffffff;

// Where a Falcon's registers are: its own block and its framebuffer
// interface.
struct falcon_regs {
	// Both addresses are absolute offsets in BAR 0; at() and fbif_at() add a register's relative
	// offset to them, so 0x10a000 and DMACTL's 0x10c give 0x10a10c.
	uint32_t base;
	uint32_t fbif;
	// Set where the driver must leave reset and scrubbing alone: falcon_disable() returns at once
	// and gpu_init_steps() skips both steps.
	bool behind_fsp;

	constexpr uint32_t at(nv_reg r) const { return base + (uint32_t)r.offset; }
	constexpr uint32_t fbif_at(nv_reg r) const { return fbif + (uint32_t)r.offset; }
};

constexpr falcon_regs falcons[] = {
	{.base = 0x10a000, .fbif = 0x10a600},                     // PMU
	{.base = 0x10a000, .fbif = 0x10ae00},                     // PMU, newer interface
	{.base = 0x110000, .fbif = 0x110600},                     // GSP
	{.base = 0x844000, .fbif = 0x844400, .behind_fsp = true}, // OFA
};
static_assert(falcons[0].at(FALCON_DMACTL) == 0x10a10c &&
	      falcons[1].fbif_at(FALCON_FBIF_CTL) == 0x10ae24);
// Ties the register that carries the firmware's refusal to the OFA entry of the table: 0x844000 +
// 0x3c0 is 0x8443c0.
static_assert(falcons[3].at(FALCON_ENGINE) == NV_OFA_DMA_STATUS.offset);

// The Falcon's bits in PMC_ENABLE, on the classes that reset it there.
constexpr uint32_t pmc_enable_falcon_gk = 0x20002000, pmc_enable_falcon_gm = 0x00002000;

// What differs between architecture classes. A zero pmc_enable_mask means the Falcon is reset
// through its own engine register instead of PMC_ENABLE.
struct gpu_arch_props {
	uint32_t pmc_enable_mask;
	bool boot_wait;
	const falcon_regs *falcon;
};

// Indexed by the result of gpu_arch_class(), 0 to 9, so the order of rows is part of the contract:
// a class added or moved there must be added or moved here, and in the two class constants below.
constexpr gpu_arch_props gpu_arch_classes[] = {
	{.pmc_enable_mask = pmc_enable_falcon_gk, .falcon = &falcons[0]},
	{.pmc_enable_mask = pmc_enable_falcon_gk, .falcon = &falcons[0]},
	{.pmc_enable_mask = pmc_enable_falcon_gm, .falcon = &falcons[1]},
	{.pmc_enable_mask = pmc_enable_falcon_gm, .falcon = &falcons[1]},
	{.falcon = &falcons[1]},
	{.falcon = &falcons[2]},
	{.boot_wait = true, .falcon = &falcons[2]},
	{.boot_wait = true, .falcon = &falcons[2]},
	{.boot_wait = true, .falcon = &falcons[1]},
	{.boot_wait = true, .falcon = &falcons[3]},
};

// What set-up writes to a Falcon's framebuffer interface.
constexpr uint32_t falcon_transcfg_sysmem = (uint32_t)FALCON_FBIF_TRANSCFG_TARGET.make(
						    FALCON_FBIF_TRANSCFG_TARGET_COHERENT_SYSMEM) |
					    FALCON_FBIF_TRANSCFG_MEM_TYPE_PHYSICAL;
constexpr uint32_t falcon_fbif_ctl2_setup = 1;
constexpr uint32_t falcon_fbif_ctl_setup = FALCON_FBIF_CTL_ENABLE |
					   FALCON_FBIF_CTL_ALLOW_PHYS_NO_CTX;
static_assert(falcon_transcfg_sysmem == 5 && falcon_fbif_ctl_setup == 0x90);

// The classes with something of their own to do in set-up.
constexpr int gpu_arch_boot_fault_check = 8;
constexpr int gpu_arch_fsp = 9;

// Exact chip identifications that probe accepts silently. A chip outside the list but of a
// supported architecture is still driven, after a printed warning.
constexpr uint32_t validated_pmc_boot_0[] = {
	0x0e40a0a2, 0x0e6000a1, 0x0e63a0a1, 0x0f22d0a1, 0x108000a1, 0x117010a2, 0x117020a2,
	0x124320a1, 0x130000a1, 0x134000a1, 0x132000a1, 0x140000a1, 0x164000a1, 0xb77000a1,
	0x170000a1, 0xb72000a1, 0x180000a1, 0x194000a1, 0x192000a1,
};

// Maps the identification register to a row of gpu_arch_classes, or to -1 when the architecture is
// unsupported. The architecture field is five bits wide, so the top three bits of the register
// don't count: 0xb77000a1 yields 0x17 and class 7.
int gpu_arch_class(uint32_t pmc_boot_0)
{
	uint32_t arch = (uint32_t)NV_PMC_BOOT_0_ARCHITECTURE.get(pmc_boot_0);
	uint32_t impl = (uint32_t)NV_PMC_BOOT_0_IMPLEMENTATION.get(pmc_boot_0);

	switch (arch) {
	case NV_ARCH_GK100:
	case NV_ARCH_GK110:
	case NV_ARCH_GK200:
		return 0;
	case NV_ARCH_GM100:
		return 1;
	case NV_ARCH_GM200:
		return 2;
	case NV_ARCH_GP100:
		// The only architecture split by implementation: 0x130000a1 has implementation 0 and
		// becomes class 3, 0x134000a1 has 4 and becomes class 4, which resets through the engine
		// register.
		return impl ? 4 : 3;
	case NV_ARCH_GV100:
		return 5;
	case NV_ARCH_TU100:
		return 6;
	case NV_ARCH_GA100:
		return 7;
	case NV_ARCH_AD100:
		return 8;
	case NV_ARCH_GH100:
		return gpu_arch_fsp;
	default:
		return -1;
	}
}

// Laid over the start of the driver's scratch region.
struct gpu {
	uint32_t arch_class;
	void *registers;
	bool boot_wait;
	const falcon_regs *falcon;
	uint32_t pmc_enable_mask;
	// gpu_init() fills in the fields above but leaves this one as the region holds it, so once it
	// is set a repeated set-up on the same region doesn't send the request again.
	bool fsp_fbdma_enabled;
	// The pending copy: written by gpu_memcpy_start(), carried out by gpu_memcpy_wait().
	uint64_t src;
	uint64_t dst;
	uint64_t size;
};
static_assert(offsetof(gpu, registers) == 0x08);
static_assert(offsetof(gpu, boot_wait) == 0x10);
static_assert(offsetof(gpu, falcon) == 0x18);
static_assert(offsetof(gpu, pmc_enable_mask) == 0x20);
static_assert(offsetof(gpu, fsp_fbdma_enabled) == 0x24);
static_assert(offsetof(gpu, src) == 0x28);
static_assert(sizeof(gpu) == 64);

gpu *to_gpu(vfio_pci_device *device)
{
	return (gpu *)device->driver.region.vaddr;
}

void *gpu_registers(vfio_pci_device *device)
{
	return device->bars[0].vaddr;
}

uint32_t gpu_read32(vfio_pci_device *device, uint32_t offset)
{
	return mmio_read32(gpu_registers(device), offset);
}

void gpu_write32(vfio_pci_device *device, uint32_t offset, uint32_t value)
{
	mmio_write32(gpu_registers(device), offset, value);
}

uint32_t gpu_read32(vfio_pci_device *device, nv_reg r)
{
	return gpu_read32(device, (uint32_t)r.offset);
}

void gpu_write32(vfio_pci_device *device, nv_reg r, uint32_t value)
{
	gpu_write32(device, (uint32_t)r.offset, value);
}

uint64_t elapsed_ms(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// The differences are signed, so a smaller nanosecond part corrects the seconds: from 1.9 s to
	// 3.1 s is 2000 - 800 = 1200 ms.
	return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

int gpu_poll_register(vfio_pci_device *device, const char *name, uint32_t offset, uint32_t expected,
		      uint32_t mask, uint64_t timeout_ms)
{
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);

	uint32_t value = gpu_read32(device, offset);
	while ((value & mask) != expected) {
		uint64_t elapsed = elapsed_ms(start);
		if (elapsed >= timeout_ms) {
			fprintf(stderr,
				"%s: Timeout polling %s (0x%x): value=0x%x expected=0x%x mask=0x%x after %lu ms\n",
				device->bdf, name, offset, value, expected, mask, elapsed);
			return -ETIMEDOUT;
		}
		vfio_driver_wait_us("register", 1000);
		value = gpu_read32(device, offset);
	}
	return 0;
}

int fsp_poll_queue(vfio_pci_device *device, const char *name, uint32_t head_offset,
		   uint32_t tail_offset, bool wait_empty, uint64_t timeout_ms)
{
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);

	for (;;) {
		uint32_t head = gpu_read32(device, head_offset);
		uint32_t tail = gpu_read32(device, tail_offset);
		if ((head != tail) != wait_empty)
			return 0;

		uint64_t elapsed = elapsed_ms(start);
		if (elapsed >= timeout_ms) {
			fprintf(stderr,
				"%s: Timeout polling %s: head=0x%x tail=0x%x wait_empty=%d after %lu ms\n",
				device->bdf, name, head, tail, wait_empty ? 1 : 0, elapsed);
			return -ETIMEDOUT;
		}
		vfio_driver_wait_us("fsp", 1000);
	}
}

// Sends the request and handles the one reply. Returns 0 when the FSP reports status 0, the
// negated status when it reports another, -ETIMEDOUT when a queue doesn't move in time and -EPROTO
// when the reply is too short or answers something else.
int fsp_enable_fbdma(vfio_pci_device *device)
{
	uint32_t reply[fsp_reply_max_words];

	// The command is written at the queue's base, so an earlier one still waiting there would be
	// overwritten.
	if (fsp_poll_queue(device, "fsp_cmd_queue_empty", NV_FSP_QUEUE_HEAD.offset,
			   NV_FSP_QUEUE_TAIL.offset, true, fsp_cmd_queue_timeout_ms))
		return -ETIMEDOUT;

	// The queue's tail is the offset of its last word.
	gpu_write32(device, NV_FSP_EMEMC, fsp_emem_queue_autoinc);
	for (uint32_t word : fsp_fbdma_command)
		gpu_write32(device, NV_FSP_EMEMD, word);
	// Three words from 0x800 put the last one at 0x808. The words and the tail are in place before
	// the head is written, so a reader acting on the new head finds the whole message.
	gpu_write32(device, NV_FSP_QUEUE_TAIL,
		    NV_FSP_QUEUE_BASE + 4 * (VFIO_ARRAY_SIZE(fsp_fbdma_command) - 1));
	gpu_write32(device, NV_FSP_QUEUE_HEAD, NV_FSP_QUEUE_BASE);

	if (fsp_poll_queue(device, "fsp_msg_queue_ready", NV_FSP_MSGQ_HEAD.offset,
			   NV_FSP_MSGQ_TAIL.offset, false, fsp_msg_queue_timeout_ms))
		return -ETIMEDOUT;

	uint32_t head = gpu_read32(device, NV_FSP_MSGQ_HEAD);
	uint32_t tail = gpu_read32(device, NV_FSP_MSGQ_TAIL);
	// The three command words advanced the access offset to 0x80c; this puts it back to the
	// queue's base for reading the reply.
	gpu_write32(device, NV_FSP_EMEMC, fsp_emem_queue_autoinc);
	// The tail names the last word, not the one after it, hence the 4: head 0x800 and tail 0x810
	// make five words.
	uint32_t words = (tail + 4 - head) / 4;

	if (words == 0) {
		gpu_write32(device, NV_FSP_MSGQ_TAIL, head);
		return -EPROTO;
	}

	// Only the copy is limited; words keeps the length the FSP announced.
	uint32_t n = std::min<uint32_t>(words, VFIO_ARRAY_SIZE(reply));
	for (uint32_t i = 0; i < n; i++)
		reply[i] = gpu_read32(device, NV_FSP_EMEMD);
	// Making the tail equal to the head marks the message as consumed. The empty-reply path above
	// does the same, so neither leaves a message pending for the next set-up to drain.
	gpu_write32(device, NV_FSP_MSGQ_TAIL, head);

	// The length test must come first: reply is not initialised, and words 3 and 4 hold data only
	// if at least five words arrived.
	if (words >= fsp_reply_min_words && NVDM_TYPE.get(reply[1]) == NVDM_TYPE_RESPONSE &&
	    reply[NVDM_RESPONSE_TYPE_WORD] == NVDM_TYPE_FBDMA)
		return -(int)reply[NVDM_RESPONSE_STATUS_WORD];
	return -EPROTO;
}

// Puts the Falcon in reset, or out of PMC_ENABLE on the classes that have a mask. It works from
// the state gpu_init() stored, so it must not run before that. PMC_ENABLE is read and written back
// because its other bits belong to other units.
void falcon_disable(gpu *gpu)
{
	const falcon_regs *falcon = gpu->falcon;

	if (falcon->behind_fsp)
		return;
	if (gpu->pmc_enable_mask)
		mmio_write(gpu->registers, NV_PMC_ENABLE,
			   mmio_read(gpu->registers, NV_PMC_ENABLE) & ~gpu->pmc_enable_mask);
	else
		mmio_write32(gpu->registers, falcon->at(FALCON_ENGINE), FALCON_ENGINE_RESET_ASSERT);
}

// Decides whether this driver takes the device, without writing to it. The BAR test stands before
// the first register read because that read goes through the mapping.
int gpu_probe(vfio_pci_device *device)
{
	// The base class is the high byte of the class word.
	if (vfio_pci_config_readw(device, PCI_VENDOR_ID) != NV_VENDOR_NVIDIA ||
	    (vfio_pci_config_readw(device, PCI_CLASS_DEVICE) >> 8) != NV_PCI_BASE_CLASS_DISPLAY ||
	    !device->bars[0].vaddr)
		return -ENODEV;

	uint32_t pmc_boot_0 = gpu_read32(device, NV_PMC_BOOT_0);
	if (gpu_arch_class(pmc_boot_0) < 0) {
		fprintf(stderr, "%s: Unsupported GPU architecture for PMC_BOOT_0: 0x%x\n",
			device->bdf, pmc_boot_0);
		return -ENODEV;
	}

	if (std::find(std::begin(validated_pmc_boot_0), std::end(validated_pmc_boot_0),
		      pmc_boot_0) == std::end(validated_pmc_boot_0))
		printf("%s: Unvalidated GPU: PMC_BOOT_0: 0x%x, possibly not supported\n",
		       device->bdf, pmc_boot_0);
	return 0;
}

// The FSP's part of the set-up on GPUs whose Falcon it guards.
int gpu_init_fsp(vfio_pci_device *device)
{
	gpu *gpu = to_gpu(device);
	int ret;

	// The queues are looked at only after the FSP has finished booting.
	ret = gpu_poll_register(device, "fsp_boot_complete", NV_FSP_BOOT_STATUS.offset,
				NV_FSP_BOOT_STATUS_COMPLETE, all_bits, nv_boot_timeout_ms);
	if (ret) {
		fprintf(stderr, "%s: Failed to init FSP: %d\n", device->bdf, ret);
		return ret;
	}

	if (gpu_read32(device, NV_FSP_QUEUE_HEAD) != gpu_read32(device, NV_FSP_QUEUE_TAIL) ||
	    gpu_read32(device, NV_FSP_MSGQ_HEAD) != gpu_read32(device, NV_FSP_MSGQ_TAIL)) {
		// Leftovers of an earlier user: let the FSP finish, then start
		// both queues afresh.
		fsp_poll_queue(device, "fsp_msg_queue_drain", NV_FSP_MSGQ_HEAD.offset,
			       NV_FSP_MSGQ_TAIL.offset, false, fsp_msg_queue_timeout_ms);
		// Done whether or not the drain above timed out; its result is deliberately of no
		// consequence, as all four offsets return to 0x800 and both queues read as empty.
		gpu_write32(device, NV_FSP_QUEUE_TAIL, NV_FSP_QUEUE_BASE);
		gpu_write32(device, NV_FSP_QUEUE_HEAD, NV_FSP_QUEUE_BASE);
		gpu_write32(device, NV_FSP_MSGQ_TAIL, NV_FSP_QUEUE_BASE);
		gpu_write32(device, NV_FSP_MSGQ_HEAD, NV_FSP_QUEUE_BASE);
	}

	if (!gpu->fsp_fbdma_enabled) {
		ret = fsp_enable_fbdma(device);
		if (ret) {
			fprintf(stderr, "%s: Failed to enable FSP FBDMA: %d\n", device->bdf, ret);
			return ret;
		}
		gpu->fsp_fbdma_enabled = true;
	}

	// Checked after the request, since enabling can be answered with success while the register
	// still shows a refusal: any value with 0xbadf in its top half ends set-up here.
	if (NV_OFA_DMA_STATUS_MARKER.get(gpu_read32(device, NV_OFA_DMA_STATUS)) ==
	    NV_FIRMWARE_REFUSED) {
		fprintf(stderr, "%s: OFA DMA not supported with current firmware\n", device->bdf);
		return -EOPNOTSUPP;
	}
	return 0;
}

// Brings the Falcon to the point where falcon_dma() works. The order matters: FSP permission and
// boot completion first, then reset and scrubbing, and the interface settings last, so that the
// reset comes before them. The first failing step's error is returned.
int gpu_init_steps(vfio_pci_device *device)
{
	gpu *gpu = to_gpu(device);
	const falcon_regs *falcon = gpu->falcon;
	int ret;

	if (gpu->arch_class == gpu_arch_fsp) {
		ret = gpu_init_fsp(device);
		if (ret)
			return ret;
	}

	// On the FSP class gpu_init_fsp() has already seen this status complete, so the poll normally
	// ends at its first read. The wait for memory clearing applies to both branches.
	if (gpu->boot_wait) {
		if (gpu->arch_class == gpu_arch_fsp)
			ret = gpu_poll_register(device, "fsp_boot_complete",
						NV_FSP_BOOT_STATUS.offset,
						NV_FSP_BOOT_STATUS_COMPLETE, all_bits,
						nv_boot_timeout_ms);
		else
			ret = gpu_poll_register(device, "boot_complete", NV_BOOT_STATUS.offset,
						NV_BOOT_STATUS_COMPLETE, all_bits,
						nv_boot_timeout_ms);
		if (ret)
			return ret;
		ret = gpu_poll_register(device, "memory_clear_finished", NV_MEM_CLEAR_STATUS.offset,
					NV_MEM_CLEAR_STATUS_DONE, all_bits, nv_boot_timeout_ms);
		if (ret)
			return ret;
	}

	// Together with the enabling below this forms a full reset, so the Falcon starts from a known
	// state whatever ran on it before.
	falcon_disable(gpu);

	if (!falcon->behind_fsp) {
		if (gpu->arch_class == gpu_arch_boot_fault_check &&
		    gpu_read32(device, falcon->at(FALCON_BOOT_FAULT)) == FALCON_BOOT_FAULT_MARKER)
			gpu_write32(device, falcon->at(FALCON_ENGINE), FALCON_ENGINE_RESET_ASSERT);

		if (gpu->pmc_enable_mask)
			gpu_write32(device, NV_PMC_ENABLE,
				    gpu_read32(device, NV_PMC_ENABLE) | gpu->pmc_enable_mask);
		else
			gpu_write32(device, falcon->at(FALCON_ENGINE),
				    FALCON_ENGINE_RESET_DEASSERT);

		uint32_t scrub_ctrl = falcon->at(FALCON_SCRUB_CTRL);
		gpu_write32(device, scrub_ctrl,
			    gpu_read32(device, scrub_ctrl) & ~FALCON_SCRUB_CTRL_HOLD);
		// Both scrubbing bits must drop to 0 before the Falcon's memories are used.
		ret = gpu_poll_register(device, "falcon_dmactl", falcon->at(FALCON_DMACTL), 0,
					FALCON_DMACTL_DMEM_SCRUBBING | FALCON_DMACTL_IMEM_SCRUBBING,
					falcon_scrub_timeout_ms);
		if (ret)
			return ret;
	}

	// Transfers through the framebuffer interface go to coherent system
	// memory by physical address (an IOVA here), without a context.
	uint32_t transcfg = falcon->fbif_at(FALCON_FBIF_TRANSCFG0);
	uint32_t fbif_ctl = falcon->fbif_at(FALCON_FBIF_CTL);
	uint32_t dmactl = falcon->at(FALCON_DMACTL);
	gpu_write32(device, falcon->at(FALCON_DMEMC0), 0);
	// The two-bit target is cleared before the new one is set: OR alone would turn an old target
	// of 2 into 3. Bits outside the target are kept.
	gpu_write32(device, transcfg,
		    (gpu_read32(device, transcfg) & ~(uint32_t)FALCON_FBIF_TRANSCFG_TARGET.mask()) |
			    falcon_transcfg_sysmem);
	gpu_write32(device, falcon->fbif_at(FALCON_FBIF_CTL2), falcon_fbif_ctl2_setup);
	gpu_write32(device, fbif_ctl, gpu_read32(device, fbif_ctl) | falcon_fbif_ctl_setup);
	gpu_write32(device, dmactl, gpu_read32(device, dmactl) & ~FALCON_DMACTL_REQUIRE_CTX);
	return 0;
}

// Runs only on a device gpu_probe() accepted, because the class is used as a table index without
// another test for -1. A region too small or a failed step ends the process through the checks.
void gpu_init(vfio_pci_device *device)
{
	gpu *gpu = to_gpu(device);

	VFIO_CHECK_GE(device->driver.region.size, sizeof(*gpu));

	uint32_t pmc_boot_0 = gpu_read32(device, NV_PMC_BOOT_0);
	const gpu_arch_props &props = gpu_arch_classes[gpu_arch_class(pmc_boot_0)];
	gpu->arch_class = gpu_arch_class(pmc_boot_0);
	gpu->registers = gpu_registers(device);
	gpu->boot_wait = props.boot_wait;
	gpu->falcon = props.falcon;
	gpu->pmc_enable_mask = props.pmc_enable_mask;

	// Without bus mastering a PCI device may not start memory transactions, so the Falcon could
	// not reach system memory.
	vfio_pci_config_writew(device, PCI_COMMAND,
			       vfio_pci_config_readw(device, PCI_COMMAND) | PCI_COMMAND_MASTER);

	int ret = gpu_init_steps(device);
	VFIO_CHECK_EQ(ret, 0, "Failed to initialize falcon DMA: %d\n", ret);

	// One copy of at most 256 bytes per start, the largest block a single transfer command can
	// encode.
	device->driver.max_memcpy_size = FALCON_DMA_MAX_BLOCK;
	device->driver.max_memcpy_count = 1;
}

// The Falcon is stopped before its access to the bus is withdrawn.
void gpu_remove(vfio_pci_device *device)
{
	falcon_disable(to_gpu(device));
	vfio_pci_config_writew(device, PCI_COMMAND,
			       vfio_pci_config_readw(device, PCI_COMMAND) & ~PCI_COMMAND_MASTER);
}

// Only records the request; the hardware isn't touched until gpu_memcpy_wait(). A second start
// before the wait replaces the first.
void gpu_memcpy_start(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
		      uint64_t count)
{
	gpu *gpu = to_gpu(device);

	VFIO_CHECK_EQ(count, 1);
	VFIO_CHECK_EQ(size & (4 - 1), 0, "size 0x%lx must be %u-byte aligned\n", size, 4);

	gpu->src = src;
	gpu->dst = dst;
	gpu->size = size;
}

// Runs one transfer between system memory and offset 0 of the Falcon's memory and waits for it;
// write means towards system memory. The address is spread over four registers: 0x812345678c0
// gives 0 in ADDR_HI, 0x08 in BASE1, 0x12345678 in BASE and 0xc0 in FFBOFFS.
int falcon_dma(vfio_pci_device *device, uint64_t address, uint64_t size, bool write)
{
	const falcon_regs *falcon = to_gpu(device)->falcon;

	gpu_write32(device, NV_DMA_ADDR_HI, (uint32_t)(address >> NV_DMA_ADDR_HI_SHIFT));
	gpu_write32(device, falcon->at(FALCON_DMATRFBASE1),
		    (uint32_t)FALCON_DMATRFBASE1_ADDR.make(address >> FALCON_DMATRFBASE1_SHIFT));
	gpu_write32(device, falcon->at(FALCON_DMATRFBASE),
		    (uint32_t)(address >> FALCON_DMATRFBASE_SHIFT));
	gpu_write32(device, falcon->at(FALCON_DMATRFFBOFFS),
		    (uint32_t)FALCON_DMATRFFBOFFS_LOW.get(address));
	// Both directions use the same place, so a write sends out exactly what the read before it
	// brought in.
	gpu_write32(device, falcon->at(FALCON_DMATRFMOFFS), 0);

	VFIO_CHECK_GE(size, 4);
	VFIO_CHECK_EQ(size & (size - 1), 0, "size must be power-of-2\n");

	// The command holds log2(size) - 2, so only powers of two from 4 up can be expressed: 4 bytes
	// is code 0, 256 bytes is code 6.
	uint32_t size_code = std::countr_zero(size) - 2;
	// Written last, because it starts the transfer with the addresses set above. A 256-byte write
	// is 0x620.
	gpu_write32(device, falcon->at(FALCON_DMATRFCMD),
		    (uint32_t)FALCON_DMATRFCMD_SIZE.make(size_code) |
			    (write ? FALCON_DMATRFCMD_WRITE : 0));

	int ret = gpu_poll_register(device, "dma_done", falcon->at(FALCON_DMATRFCMD),
				    FALCON_DMATRFCMD_IDLE, FALCON_DMATRFCMD_IDLE,
				    falcon_dma_timeout_ms);
	if (ret) {
		fprintf(stderr, "%s: Failed DMA %s (addr=0x%lx, size=%lu)\n", device->bdf,
			write ? "write" : "read", address, size);
		return ret;
	}
	return 0;
}

// The largest block a DMA from or to address may move: its alignment
// within 256 bytes.
uint64_t falcon_alignment(uint64_t address)
{
	uint64_t low = address % FALCON_DMA_MAX_BLOCK;
	// low & -low keeps the lowest set bit: address 0x1030 has low 0x30 and allows 16 bytes. An
	// address on a 256-byte boundary has low 0 and allows the full 256.
	return low ? low & -low : FALCON_DMA_MAX_BLOCK;
}

// Does the recorded copy synchronously, block by block; size 0 returns 0 at once. Source and
// destination must be 4-byte aligned like the size, or a block falls below the 4 bytes
// falcon_dma() insists on and the process ends.
int gpu_memcpy_wait(vfio_pci_device *device)
{
	gpu *gpu = to_gpu(device);
	uint64_t src = gpu->src, dst = gpu->dst, left = gpu->size;

	while (left) {
		// The largest power of two that fits what is left, cut down to what both addresses allow.
		// With both on 256-byte boundaries, 300 bytes go as 256, 32, 8 and 4.
		uint64_t chunk = std::bit_floor(left);
		chunk = std::min({chunk, falcon_alignment(src), falcon_alignment(dst)});

		// The read has finished before the write starts, and a failed read skips the write, so
		// stale Falcon memory isn't sent out. Blocks copied before a failure stay in the
		// destination.
		if (falcon_dma(device, src, chunk, false) || falcon_dma(device, dst, chunk, true))
			return -ETIMEDOUT;

		src += chunk;
		dst += chunk;
		left -= chunk;
	}
	return 0;
}

} // namespace

// A const object at namespace scope is local to its source file by default; extern makes the table
// visible to the rest of the library.
extern const vfio_pci_driver_ops nv_falcon_ops = {
	.name = "nv_falcon",
	.probe = gpu_probe,
	.init = gpu_init,
	.remove = gpu_remove,
	.memcpy_start = gpu_memcpy_start,
	.memcpy_wait = gpu_memcpy_wait,
	.send_msi = nullptr,
};
