// Copies through the DMA engine of a Falcon micro-controller inside an
// NVIDIA GPU: each block goes from system memory into the Falcon's own
// memory and back out to its destination. Which Falcon, and how it is
// woken, depends on the GPU architecture; on the newest GPUs the Falcon
// sits behind the firmware security processor (FSP), which must first be
// asked to allow the DMA.
#include <stddef.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "../mmio.h"
#include "libvfio/libvfio.h"

namespace {

constexpr uint16_t nv_vendor = 0x10de;
constexpr uint8_t pci_class_display = 0x03;

constexpr uint32_t NV_PMC_BOOT_0 = 0x000000;
constexpr uint32_t NV_PMC_ENABLE = 0x000200;
constexpr uint32_t NV_FSP_BOOT_STATUS = 0x0200bc;
constexpr uint32_t NV_MEM_CLEAR_STATUS = 0x100b20;
constexpr uint32_t NV_DMA_ADDR_HI = 0x100f04; // system address bits 47 and up
constexpr uint32_t NV_BOOT_STATUS = 0x118234;
constexpr uint32_t NV_OFA_DMA_STATUS = 0x8443c0;
constexpr uint32_t NV_FSP_EMEM_CTRL = 0x8f2ad0;
constexpr uint32_t NV_FSP_EMEM_DATA = 0x8f2ad4;
constexpr uint32_t NV_FSP_CMD_HEAD = 0x8f2c10;
constexpr uint32_t NV_FSP_CMD_TAIL = 0x8f2c14;
constexpr uint32_t NV_FSP_MSG_HEAD = 0x8f2c90;
constexpr uint32_t NV_FSP_MSG_TAIL = 0x8f2c94;

constexpr uint32_t fsp_boot_done = 0xff;
constexpr uint32_t boot_done = 0x3ff;
constexpr uint32_t fsp_emem_ctrl_0x800_autoinc = 0x03000800;
constexpr uint32_t fsp_queue_base = 0x800;
constexpr uint32_t fsp_fbdma_command[] = {0xc0000000, 0x2210de7e, 0x00000001};

// DMA registers, relative to a Falcon's base.
constexpr uint32_t FALCON_DMA_BASE = 0x110;   // system address bits 8-39
constexpr uint32_t FALCON_DMA_MEMOFF = 0x114; // offset in Falcon memory
constexpr uint32_t FALCON_DMA_CMD = 0x118;
constexpr uint32_t FALCON_DMA_OFFSET = 0x11c; // system address bits 0-7
constexpr uint32_t FALCON_DMA_BASE1 = 0x128;  // system address bits 40-46
constexpr uint32_t FALCON_BOOT_FAULT = 0x40c;
constexpr uint32_t FALCON_SCRUB_CTRL = 0x1668;

constexpr uint32_t falcon_dma_cmd_write = 1u << 5; // Falcon to system memory
constexpr uint32_t falcon_dma_cmd_idle = 1u << 1;
constexpr uint32_t falcon_boot_fault_marker = 0xbadf5620;

struct falcon_regs {
	uint32_t base;
	uint32_t dmactl;
	uint32_t engine_reset;
	uint32_t reg_c, reg_d, reg_e, reg_f;
	bool behind_fsp;
};

constexpr falcon_regs falcons[] = {
	{0x10a000, 0x10a10c, 0x10a3c0, 0x10a624, 0x10a684, 0x10a600, 0x10a1c0, false},
	{0x10a000, 0x10a10c, 0x10a3c0, 0x10ae24, 0x10ae84, 0x10ae00, 0x10a1c0, false},
	{0x110000, 0x11010c, 0x1103c0, 0x110624, 0x110684, 0x110600, 0x1101c0, false},
	{0x844000, 0x84410c, 0x8443c0, 0x844424, 0x844484, 0x844400, 0x8441c0, true},
};

struct gpu_arch_props {
	uint32_t pmc_enable_mask;
	bool boot_wait;
	const falcon_regs *falcon;
};

constexpr gpu_arch_props gpu_arch_classes[] = {
	{0x20002000, false, &falcons[0]},
	{0x20002000, false, &falcons[0]},
	{0x00002000, false, &falcons[1]},
	{0x00002000, false, &falcons[1]},
	{0, false, &falcons[1]},
	{0, false, &falcons[2]},
	{0, true, &falcons[2]},
	{0, true, &falcons[2]},
	{0, true, &falcons[1]},
	{0, true, &falcons[3]},
};

constexpr int gpu_arch_fsp = 9;

constexpr uint32_t validated_pmc_boot_0[] = {
	0x0e40a0a2, 0x0e6000a1, 0x0e63a0a1, 0x0f22d0a1, 0x108000a1, 0x117010a2, 0x117020a2,
	0x124320a1, 0x130000a1, 0x134000a1, 0x132000a1, 0x140000a1, 0x164000a1, 0xb77000a1,
	0x170000a1, 0xb72000a1, 0x180000a1, 0x194000a1, 0x192000a1,
};

int gpu_arch_class(uint32_t pmc_boot_0)
{
	uint32_t arch = (pmc_boot_0 >> 24) & 0x1f;
	uint32_t impl = (pmc_boot_0 >> 20) & 0xf;

	switch (arch) {
	case 0x0e: case 0x0f: case 0x10: return 0;
	case 0x11: return 1;
	case 0x12: return 2;
	case 0x13: return impl ? 4 : 3;
	case 0x14: return 5;
	case 0x16: return 6;
	case 0x17: return 7;
	case 0x19: return 8;
	case 0x18: return 9;
	default: return -1;
	}
}

// Laid over the start of the driver's scratch region.
struct gpu {
	uint32_t arch_class;
	void *registers;
	bool boot_wait;
	const falcon_regs *falcon;
	uint32_t pmc_enable_mask;
	bool fsp_fbdma_enabled;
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

gpu *to_gpu(vfio_pci_device *device) { return (gpu *)device->driver.region.vaddr; }

void *gpu_registers(vfio_pci_device *device) { return device->bars[0].vaddr; }

uint32_t gpu_read32(vfio_pci_device *device, uint32_t offset)
{
	return mmio_read32(gpu_registers(device), offset);
}

void gpu_write32(vfio_pci_device *device, uint32_t offset, uint32_t value)
{
	mmio_write32(gpu_registers(device), offset, value);
}

uint64_t elapsed_ms(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

int gpu_poll_register(vfio_pci_device *device, const char *name, uint32_t offset,
		      uint32_t expected, uint32_t mask, uint64_t timeout_ms)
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
			return -110;
		}
		usleep(1000);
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
			return -110;
		}
		usleep(1000);
	}
}

int fsp_enable_fbdma(vfio_pci_device *device)
{
	uint32_t reply[256];

	if (fsp_poll_queue(device, "fsp_cmd_queue_empty", NV_FSP_CMD_HEAD, NV_FSP_CMD_TAIL, true, 1000))
		return -110;

	gpu_write32(device, NV_FSP_EMEM_CTRL, fsp_emem_ctrl_0x800_autoinc);
	for (uint32_t word : fsp_fbdma_command)
		gpu_write32(device, NV_FSP_EMEM_DATA, word);
	gpu_write32(device, NV_FSP_CMD_TAIL, fsp_queue_base + 4 * (VFIO_ARRAY_SIZE(fsp_fbdma_command) - 1));
	gpu_write32(device, NV_FSP_CMD_HEAD, fsp_queue_base);

	if (fsp_poll_queue(device, "fsp_msg_queue_ready", NV_FSP_MSG_HEAD, NV_FSP_MSG_TAIL, false, 5000))
		return -110;

	uint32_t head = gpu_read32(device, NV_FSP_MSG_HEAD);
	uint32_t tail = gpu_read32(device, NV_FSP_MSG_TAIL);
	gpu_write32(device, NV_FSP_EMEM_CTRL, fsp_emem_ctrl_0x800_autoinc);
	uint32_t words = (tail + 4 - head) / 4;

	if (words == 0) {
		gpu_write32(device, NV_FSP_MSG_TAIL, head);
		return -71;
	}

	uint32_t n = std::min<uint32_t>(words, VFIO_ARRAY_SIZE(reply));
	for (uint32_t i = 0; i < n; i++)
		reply[i] = gpu_read32(device, NV_FSP_EMEM_DATA);
	gpu_write32(device, NV_FSP_MSG_TAIL, head);

	if (words > 4 && (reply[1] >> 24) == 0x15 && reply[3] == 0x22)
		return -(int)reply[4];
	return -71;
}

void falcon_disable(gpu *gpu)
{
	const falcon_regs *falcon = gpu->falcon;

	if (falcon->behind_fsp)
		return;
	if (gpu->pmc_enable_mask)
		mmio_write32(gpu->registers, NV_PMC_ENABLE,
			     mmio_read32(gpu->registers, NV_PMC_ENABLE) & ~gpu->pmc_enable_mask);
	else
		mmio_write32(gpu->registers, falcon->engine_reset, 1);
}

int gpu_probe(vfio_pci_device *device)
{
	if (vfio_pci_config_readw(device, 0x00) != nv_vendor ||
	    (vfio_pci_config_readw(device, 0x0a) >> 8) != pci_class_display || !device->bars[0].vaddr)
		return -19;

	uint32_t pmc_boot_0 = gpu_read32(device, NV_PMC_BOOT_0);
	if (gpu_arch_class(pmc_boot_0) < 0) {
		fprintf(stderr, "%s: Unsupported GPU architecture for PMC_BOOT_0: 0x%x\n", device->bdf,
			pmc_boot_0);
		return -19;
	}

	if (std::find(std::begin(validated_pmc_boot_0), std::end(validated_pmc_boot_0), pmc_boot_0) ==
	    std::end(validated_pmc_boot_0))
		printf("%s: Unvalidated GPU: PMC_BOOT_0: 0x%x, possibly not supported\n", device->bdf,
		       pmc_boot_0);
	return 0;
}

// The FSP's part of the set-up on GPUs whose Falcon it guards.
int gpu_init_fsp(vfio_pci_device *device)
{
	gpu *gpu = to_gpu(device);
	int ret;

	ret = gpu_poll_register(device, "fsp_boot_complete", NV_FSP_BOOT_STATUS, fsp_boot_done,
				0xffffffff, 5000);
	if (ret) {
		fprintf(stderr, "%s: Failed to init FSP: %d\n", device->bdf, ret);
		return ret;
	}

	if (gpu_read32(device, NV_FSP_CMD_HEAD) != gpu_read32(device, NV_FSP_CMD_TAIL) ||
	    gpu_read32(device, NV_FSP_MSG_HEAD) != gpu_read32(device, NV_FSP_MSG_TAIL)) {
		// Leftovers of an earlier user: let the FSP finish, then start
		// both queues afresh.
		fsp_poll_queue(device, "fsp_msg_queue_drain", NV_FSP_MSG_HEAD, NV_FSP_MSG_TAIL, false, 5000);
		gpu_write32(device, NV_FSP_CMD_TAIL, fsp_queue_base);
		gpu_write32(device, NV_FSP_CMD_HEAD, fsp_queue_base);
		gpu_write32(device, NV_FSP_MSG_TAIL, fsp_queue_base);
		gpu_write32(device, NV_FSP_MSG_HEAD, fsp_queue_base);
	}

	if (!gpu->fsp_fbdma_enabled) {
		ret = fsp_enable_fbdma(device);
		if (ret) {
			fprintf(stderr, "%s: Failed to enable FSP FBDMA: %d\n", device->bdf, ret);
			return ret;
		}
		gpu->fsp_fbdma_enabled = true;
	}

	if ((gpu_read32(device, NV_OFA_DMA_STATUS) >> 16) == 0xbadf) {
		fprintf(stderr, "%s: OFA DMA not supported with current firmware\n", device->bdf);
		return -95;
	}
	return 0;
}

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

	if (gpu->boot_wait) {
		if (gpu->arch_class == gpu_arch_fsp)
			ret = gpu_poll_register(device, "fsp_boot_complete", NV_FSP_BOOT_STATUS,
						fsp_boot_done, 0xffffffff, 5000);
		else
			ret = gpu_poll_register(device, "boot_complete", NV_BOOT_STATUS, boot_done,
						0xffffffff, 5000);
		if (ret)
			return ret;
		ret = gpu_poll_register(device, "memory_clear_finished", NV_MEM_CLEAR_STATUS, 1,
					0xffffffff, 5000);
		if (ret)
			return ret;
	}

	falcon_disable(gpu);

	if (!falcon->behind_fsp) {
		if (gpu->arch_class == 8 &&
		    gpu_read32(device, falcon->base + FALCON_BOOT_FAULT) == falcon_boot_fault_marker)
			gpu_write32(device, falcon->engine_reset, 1);

		if (gpu->pmc_enable_mask)
			gpu_write32(device, NV_PMC_ENABLE,
				    gpu_read32(device, NV_PMC_ENABLE) | gpu->pmc_enable_mask);
		else
			gpu_write32(device, falcon->engine_reset, 0);

		gpu_write32(device, falcon->base + FALCON_SCRUB_CTRL,
			    gpu_read32(device, falcon->base + FALCON_SCRUB_CTRL) & ~0x30u);
		ret = gpu_poll_register(device, "falcon_dmactl", falcon->dmactl, 0, 0x6, 1000);
		if (ret)
			return ret;
	}

	gpu_write32(device, falcon->reg_f, 0);
	gpu_write32(device, falcon->reg_e, (gpu_read32(device, falcon->reg_e) & ~3u) | 5);
	gpu_write32(device, falcon->reg_d, 1);
	gpu_write32(device, falcon->reg_c, gpu_read32(device, falcon->reg_c) | 0x90);
	gpu_write32(device, falcon->dmactl, gpu_read32(device, falcon->dmactl) & ~1u);
	return 0;
}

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

	vfio_pci_config_writew(device, 0x04, vfio_pci_config_readw(device, 0x04) | 0x4);

	int ret = gpu_init_steps(device);
	VFIO_CHECK_EQ(ret, 0, "Failed to initialize falcon DMA: %d\n", ret);

	device->driver.max_memcpy_size = 256;
	device->driver.max_memcpy_count = 1;
}

void gpu_remove(vfio_pci_device *device)
{
	falcon_disable(to_gpu(device));
	vfio_pci_config_writew(device, 0x04, vfio_pci_config_readw(device, 0x04) & ~0x4);
}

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

int falcon_dma(vfio_pci_device *device, uint64_t address, uint64_t size, bool write)
{
	uint32_t base = to_gpu(device)->falcon->base;

	gpu_write32(device, NV_DMA_ADDR_HI, (uint32_t)(address >> 47));
	gpu_write32(device, base + FALCON_DMA_BASE1, (address >> 40) & 0x7f);
	gpu_write32(device, base + FALCON_DMA_BASE, (uint32_t)(address >> 8));
	gpu_write32(device, base + FALCON_DMA_OFFSET, address & 0xff);
	gpu_write32(device, base + FALCON_DMA_MEMOFF, 0);

	VFIO_CHECK_GE(size, 4);
	VFIO_CHECK_EQ(size & (size - 1), 0, "size must be power-of-2\n");

	uint32_t size_code = std::countr_zero(size) - 2;
	gpu_write32(device, base + FALCON_DMA_CMD, size_code << 8 | (write ? falcon_dma_cmd_write : 0));

	int ret = gpu_poll_register(device, "dma_done", base + FALCON_DMA_CMD, falcon_dma_cmd_idle,
				    falcon_dma_cmd_idle, 1000);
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
	uint64_t low = address % 256;
	return low ? low & -low : 256;
}

int gpu_memcpy_wait(vfio_pci_device *device)
{
	gpu *gpu = to_gpu(device);
	uint64_t src = gpu->src, dst = gpu->dst, left = gpu->size;

	while (left) {
		uint64_t chunk = std::bit_floor(left);
		chunk = std::min({chunk, falcon_alignment(src), falcon_alignment(dst)});

		if (falcon_dma(device, src, chunk, false) || falcon_dma(device, dst, chunk, true))
			return -110;

		src += chunk;
		dst += chunk;
		left -= chunk;
	}
	return 0;
}

} // namespace

extern const vfio_pci_driver_ops nv_falcon_ops = {
	.name = "nv_falcon",
	.probe = gpu_probe,
	.init = gpu_init,
	.remove = gpu_remove,
	.memcpy_start = gpu_memcpy_start,
	.memcpy_wait = gpu_memcpy_wait,
	.send_msi = nullptr,
};
