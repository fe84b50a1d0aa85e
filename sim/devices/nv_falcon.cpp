// An NVIDIA GPU as far as the DMA engine of one Falcon micro-controller
// goes: the identification register, the engine enables, boot and
// memory-clear status, the Falcon's reset, scrubbing and DMA registers and
// its own data memory, and on GPUs whose Falcon the firmware security
// processor (FSP) guards, the FSP's shared memory and its command and
// message queues. Which Falcon answers depends on the architecture in
// PMC_BOOT_0, as it does on the hardware.
//
// Options:
//   pmc_boot_0=0x170000a1  the identification register
//   ofa=unsupported        the FSP firmware marks the DMA as not allowed
//   dma=hang               no DMA ever reports done
//   fsp_status=N           status the FSP answers the FBDMA request with
//   fsp=silent|short       silent: no reply; short: a reply of no words
//   boot=stuck             boot (or FSP boot) status never reports done
//   latency=NS             nanoseconds a DMA block takes (default 20000; 0: at
//                          once, inside the command write)
//   trace=1                log every DMA block
#include <string.h>

#include "nv_falcon_model.h"

namespace {

using namespace sim_nv_falcon_model;


constexpr uint16_t PCI_VENDOR_ID_NVIDIA = 0x10de;
constexpr uint16_t gpu_device_id = 0x2684;
constexpr uint32_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint32_t default_pmc_boot_0 = 0x170000a1;

// Reads of DMACTL before scrubbing after a release from reset is done.
constexpr unsigned scrub_reads = 3;

// By architecture field of PMC_BOOT_0; the implementation field makes no
// difference to the Falcon used except on 0x13.
const arch_class *arch_of(uint32_t boot0)
{
	static constexpr arch_class old_pmu = {.pmc_mask = PMC_ENABLE_PMU_LEGACY | PMC_ENABLE_PWR,
					       .base = FALCON_PWR_BASE};
	static constexpr arch_class pmu = {.pmc_mask = PMC_ENABLE_PWR, .base = FALCON_PWR_BASE};
	static constexpr arch_class pmu_own_reset = {.base = FALCON_PWR_BASE};
	static constexpr arch_class gsp = {.base = FALCON_GSP_BASE};
	static constexpr arch_class gsp_boot = {.base = FALCON_GSP_BASE, .boot_status = true};
	static constexpr arch_class pmu_boot = {.base = FALCON_PWR_BASE, .boot_status = true};
	static constexpr arch_class fsp = {.base = FALCON_FSP_BASE, .behind_fsp = true};
	uint32_t arch = PMC_BOOT_0_ARCHITECTURE.get(boot0),
		 impl = PMC_BOOT_0_IMPLEMENTATION.get(boot0);
	switch (arch) {
	case 0x0e:
	case 0x0f:
	case 0x10:
	case 0x11:
		return &old_pmu;
	case 0x12:
		return &pmu;
	case 0x13:
		return impl ? &pmu_own_reset : &pmu;
	case 0x14:
		return &gsp;
	case 0x16:
	case 0x17:
		return &gsp_boot;
	case 0x19:
		return &pmu_boot;
	case 0x18:
		return &fsp;
	}
	return nullptr;
}

uint64_t read_pmc_boot_0(sim_device *dev, uint64_t);
uint64_t read_dmactl(sim_device *dev, uint64_t value);
void on_pmc_enable(sim_device *dev, uint64_t old, uint64_t written);
void on_dmactl(sim_device *dev, uint64_t old, uint64_t written);
void on_dmatrfcmd(sim_device *dev, uint64_t old, uint64_t written);
void on_engine(sim_device *dev, uint64_t old, uint64_t written);
template <const reg_desc &R> void on_transfer_reg(sim_device *dev, uint64_t old, uint64_t written);

constexpr uint32_t all = ~0u;

// BAR 0 outside the Falcon's window; other offsets read 0 and ignore
// writes.
constexpr sim_reg gpu_regs[] = {
	{SIM_HW_ROW(PMC_BOOT_0), .on_read = read_pmc_boot_0},
	{SIM_HW_ROW(PMC_ENABLE), .reset = all, .writable = all, .on_write = on_pmc_enable},
	{SIM_HW_ROW(THERM_I2CS_SCRATCH_FSP_BOOT_COMPLETE), .on_read = read_fsp_boot},
	{SIM_HW_ROW(PFB_MEM_CLEAR_STATUS), .reset = MEM_CLEAR_DONE},
	{SIM_HW_ROW(PFB_DMA_ADDR_HI), .writable = all},
	{SIM_HW_ROW(PGC6_BOOT_STATUS), .on_read = read_boot_status},
	{SIM_HW_ROW(FSP_OFA_DMA_STATUS), .on_read = read_ofa_dma_status},
	{SIM_HW_ROW(FSP_EMEMC), .writable = all},
	{SIM_HW_ROW(FSP_EMEMD), .on_read = read_ememd, .on_write = on_ememd},
	{SIM_HW_ROW(FSP_QUEUE_HEAD), .writable = all, .on_write = on_queue_head},
	{SIM_HW_ROW(FSP_QUEUE_TAIL), .writable = all},
	{SIM_HW_ROW(FSP_MSGQ_HEAD), .writable = all},
	{SIM_HW_ROW(FSP_MSGQ_TAIL), .writable = all},
};

// The Falcon's window, relative to its base; other offsets store what is
// written.
constexpr sim_reg falcon_regs[] = {
	{SIM_HW_ROW(FALCON_DMACTL), .on_read = read_dmactl, .on_write = on_dmactl},
	{SIM_HW_ROW(FALCON_DMATRFBASE), .writable = all,
	 .on_write = on_transfer_reg<FALCON_DMATRFBASE>},
	{SIM_HW_ROW(FALCON_DMATRFMOFFS), .writable = all,
	 .on_write = on_transfer_reg<FALCON_DMATRFMOFFS>},
	{SIM_HW_ROW(FALCON_DMATRFCMD), .reset = DMATRFCMD_IDLE, .on_write = on_dmatrfcmd},
	{SIM_HW_ROW(FALCON_DMATRFFBOFFS), .writable = all,
	 .on_write = on_transfer_reg<FALCON_DMATRFFBOFFS>},
	{SIM_HW_ROW(FALCON_DMATRFBASE1), .writable = all,
	 .on_write = on_transfer_reg<FALCON_DMATRFBASE1>},
	{SIM_HW_ROW(FALCON_ENGINE), .writable = ENGINE_RESET, .on_write = on_engine},
	{SIM_HW_ROW(FALCON_HWCFG_STATUS)},
	{SIM_HW_ROW(FALCON_SCRUB_CTRL), .writable = all},
};

static_assert(nr_gpu_regs == sizeof(gpu_regs) / sizeof(gpu_regs[0]));
static_assert(nr_falcon_regs == sizeof(falcon_regs) / sizeof(falcon_regs[0]));

bool falcon_in_reset(const falcon_state *st)
{
	if (st->arch->behind_fsp)
		return false;
	bool engine_reset = falcon_reg(st, FALCON_ENGINE) & ENGINE_RESET;
	if (st->arch->pmc_mask)
		return (gpu_reg(st, PMC_ENABLE) & st->arch->pmc_mask) != st->arch->pmc_mask ||
		       engine_reset;
	return engine_reset;
}

// Taking the Falcon out of reset starts scrubbing its memories, which
// takes a little while.
void falcon_reset_changed(falcon_state *st, bool was_in_reset)
{
	bool now = falcon_in_reset(st);
	if (now) {
		st->dma.pending = false; // the block in flight is lost
		memset(st->dmem, 0, sizeof(st->dmem));
		set_falcon_reg(st, FALCON_DMACTL, 0);
	} else if (was_in_reset) {
		set_falcon_reg(st, FALCON_DMACTL,
			       falcon_reg(st, FALCON_DMACTL) | DMACTL_DMEM_SCRUBBING |
				       DMACTL_IMEM_SCRUBBING);
		st->scrub_reads = scrub_reads;
	}
}

void power_on(const sim_device *dev, falcon_state *st)
{
	const falcon_options &o = options(dev);
	// Everything but the register tables' spans is plain data.
	memset((void *)st, 0, sizeof(*st));
	st->gpu = {gpu_regs, st->gpu_values};
	st->falcon = {falcon_regs, st->falcon_values};
	sim_regs_reset(&st->gpu);
	sim_regs_reset(&st->falcon);
	st->arch = arch_of(o.pmc_boot_0);
	if (!st->arch) {
		// An architecture no Falcon of ours belongs to: registers only.
		static constexpr arch_class none = {.base = FALCON_PWR_BASE};
		st->arch = &none;
	}
}

uint64_t read_pmc_boot_0(sim_device *dev, uint64_t)
{
	return options(dev).pmc_boot_0;
}


void on_pmc_enable(sim_device *dev, uint64_t old, uint64_t)
{
	falcon_state *st = state(dev);
	uint32_t now = gpu_reg(st, PMC_ENABLE);
	set_gpu_reg(st, PMC_ENABLE, old);
	bool was_in_reset = falcon_in_reset(st);
	set_gpu_reg(st, PMC_ENABLE, now);
	falcon_reset_changed(st, was_in_reset);
}

void on_engine(sim_device *dev, uint64_t old, uint64_t)
{
	falcon_state *st = state(dev);
	uint32_t now = falcon_reg(st, FALCON_ENGINE);
	set_falcon_reg(st, FALCON_ENGINE, old);
	bool was_in_reset = falcon_in_reset(st);
	set_falcon_reg(st, FALCON_ENGINE, now);
	falcon_reset_changed(st, was_in_reset);
}

constexpr uint32_t scrubbing = DMACTL_DMEM_SCRUBBING | DMACTL_IMEM_SCRUBBING;

uint64_t read_dmactl(sim_device *dev, uint64_t value)
{
	falcon_state *st = state(dev);
	if (st->scrub_reads && !--st->scrub_reads) {
		value &= ~scrubbing;
		set_falcon_reg(st, FALCON_DMACTL, value);
	}
	return value;
}

// Software cannot change the scrubbing bits.
void on_dmactl(sim_device *dev, uint64_t old, uint64_t written)
{
	set_falcon_reg(state(dev), FALCON_DMACTL, (old & scrubbing) | (written & ~scrubbing));
}

uint64_t dma_address(const falcon_state *st)
{
	uint64_t addr = (uint64_t)falcon_reg(st, FALCON_DMATRFBASE) << DMATRFBASE_SHIFT;
	addr &= (1ull << DMATRFBASE1_SHIFT) - 1;
	addr += falcon_reg(st, FALCON_DMATRFFBOFFS) & DMATRFFBOFFS_MASK;
	addr |= (uint64_t)(falcon_reg(st, FALCON_DMATRFBASE1) & DMATRFBASE1_MASK)
		<< DMATRFBASE1_SHIFT;
	addr |= (uint64_t)gpu_reg(st, PFB_DMA_ADDR_HI) << DMA_ADDR_HI_SHIFT;
	return addr;
}

// Moves the block the command asked for; the command register shows the
// engine idle again unless the transfer faulted.
void dma_finish(sim_device *dev, falcon_state *st)
{
	bool to_system = st->dma_to_system;
	if (options(dev).trace)
		sim_log(dev, "nv_falcon: %u reads saw the DMA in flight", st->polls);
	int r = to_system
			? sim_dma_write(dev, st->dma_addr, st->dmem + st->dma_offset, st->dma_size)
			: sim_dma_read(dev, st->dma_addr, st->dmem + st->dma_offset, st->dma_size);
	if (r) {
		sim_log(dev, "nv_falcon: DMA %s at IOVA 0x%lx faulted; the engine stops",
			to_system ? "write" : "read", st->dma_addr);
		return;
	}
	set_falcon_reg(st, FALCON_DMATRFCMD, falcon_reg(st, FALCON_DMATRFCMD) | DMATRFCMD_IDLE);
}

// The transfer's registers stay as they are while a block is in flight.
template <const reg_desc &R> void on_transfer_reg(sim_device *dev, uint64_t old, uint64_t written)
{
	falcon_state *st = state(dev);
	if (!st->dma.pending)
		return;
	sim_log(dev, "nv_falcon: write of 0x%x to Falcon register 0x%x during a DMA; ignored",
		(uint32_t)written, (unsigned)R.offset);
	set_falcon_reg(st, R, old);
}

void on_dmatrfcmd(sim_device *dev, uint64_t, uint64_t cmd)
{
	falcon_state *st = state(dev);
	set_falcon_reg(st, FALCON_DMATRFCMD, cmd & ~DMATRFCMD_IDLE);
	uint32_t size = 4u << DMATRFCMD_SIZE.get(cmd);
	bool to_system = cmd & DMATRFCMD_WRITE;
	uint64_t addr = dma_address(st);
	uint32_t off = falcon_reg(st, FALCON_DMATRFMOFFS);

	if (options(dev).trace)
		sim_log(dev, "nv_falcon: DMA %s of %u bytes at IOVA 0x%lx",
			to_system ? "write" : "read", size, addr);
	if (options(dev).dma_hang || falcon_in_reset(st) || size > DMA_MAX_BLOCK ||
	    off + size > dmem_size || (st->arch->behind_fsp && !st->fbdma_enabled))
		return; // the engine never gets going
	st->dma_size = size;
	st->dma_offset = off;
	st->dma_addr = addr;
	st->dma_to_system = to_system;
	st->polls = 0;
	if (options(dev).latency_ns)
		sim_deferred_start(dev, &st->dma, options(dev).latency_ns);
	else
		dma_finish(dev, st);
}

void dma_service(sim_device *dev)
{
	falcon_state *st = state(dev);
	if (!st->dma.pending)
		return;
	if (sim_deferred_due(&st->dma))
		dma_finish(dev, st);
	else
		st->polls++;
}

// On the device thread: the block finishes when it is due, polled or not.
uint64_t falcon_service(sim_device *dev, uint64_t now_ns)
{
	falcon_state *st = state(dev);
	if (sim_deferred_due_at(&st->dma, now_ns))
		dma_finish(dev, st);
	return sim_deferred_next(&st->dma);
}

// Registers are 32 bits wide and read and written whole; the rest of the
// Falcon's window is plain storage (the driver's set-up of the engine's
// memory interface, which the model does not otherwise use).
uint64_t falcon_mmio_read(sim_device *dev, int bar, uint64_t offset, unsigned size)
{
	falcon_state *st = state(dev);
	if (bar != 0 || size != 4 || (offset & 3)) {
		sim_unclaimed_read(dev, &st->unclaimed, "nv_falcon", bar, offset, size);
		return 0;
	}
	dma_service(dev);
	uint64_t v = 0;
	if (sim_regs_read(&st->gpu, dev, offset, size, &v))
		return v;
	uint32_t base = st->arch->base;
	if (offset < base || offset >= base + FALCON_WINDOW_SIZE) {
		sim_unclaimed_read(dev, &st->unclaimed, "nv_falcon", bar, offset, size);
		return 0;
	}
	if (sim_regs_read(&st->falcon, dev, offset - base, size, &v))
		return v;
	return st->other[(offset - base) / 4];
}

void falcon_mmio_write(sim_device *dev, int bar, uint64_t offset, unsigned size, uint64_t value)
{
	falcon_state *st = state(dev);
	if (bar != 0 || size != 4 || (offset & 3)) {
		sim_unclaimed_write(dev, &st->unclaimed, "nv_falcon", bar, offset, size, value);
		return;
	}
	dma_service(dev);
	if (sim_regs_write(&st->gpu, dev, offset, size, value))
		return;
	uint32_t base = st->arch->base;
	if (offset < base || offset >= base + FALCON_WINDOW_SIZE) {
		sim_unclaimed_write(dev, &st->unclaimed, "nv_falcon", bar, offset, size, value);
		return;
	}
	if (!sim_regs_write(&st->falcon, dev, offset - base, size, value))
		st->other[(offset - base) / 4] = value;
}

void falcon_defaults(sim_device_config *cfg)
{
	cfg->vendor = PCI_VENDOR_ID_NVIDIA;
	cfg->device = gpu_device_id;
	cfg->class_code = PCI_CLASS_DISPLAY_VGA << 8;
	cfg->revision = 0xa1;
	cfg->interrupt_pin = 1;
	cfg->bars[0] = {
		.size = 16 << 20, .io = false, .mem64 = false, .prefetch = false, .mmap = true};
	cfg->bars[1] = {
		.size = 256 << 20, .io = false, .mem64 = true, .prefetch = true, .mmap = true};
	cfg->bars[3] = {
		.size = 32 << 20, .io = false, .mem64 = true, .prefetch = true, .mmap = true};
	cfg->msi_vectors = 1;
	cfg->msix_vectors = 0;
	*(falcon_options *)cfg->model_config = {.pmc_boot_0 = default_pmc_boot_0,
						.fsp_status = 0,
						.ofa_unsupported = false,
						.dma_hang = false,
						.boot_stuck = false,
						.fsp = FSP_REPLY,
						.trace = false,
						.latency_ns = sim_default_latency_ns};
}

bool falcon_option(sim_device_config *cfg, std::string_view key, std::string_view value)
{
	falcon_options *o = (falcon_options *)cfg->model_config;
	uint64_t v;
	if (key == "pmc_boot_0" && sim_parse_u64(value, &v) && v <= 0xffffffff)
		o->pmc_boot_0 = v;
	else if (key == "fsp_status" && sim_parse_u64(value, &v) && v <= 0xffffffff)
		o->fsp_status = v;
	else if (key == "ofa" && (value == "unsupported" || value == "supported"))
		o->ofa_unsupported = value == "unsupported";
	else if (key == "dma" && (value == "hang" || value == "ok"))
		o->dma_hang = value == "hang";
	else if (key == "boot" && (value == "stuck" || value == "ok"))
		o->boot_stuck = value == "stuck";
	else if (key == "fsp" && value == "silent")
		o->fsp = FSP_SILENT;
	else if (key == "fsp" && value == "short")
		o->fsp = FSP_SHORT;
	else if (key == "trace" && (value == "0" || value == "1"))
		o->trace = value == "1";
	else if (key == "latency" && sim_parse_u64(value, &v))
		o->latency_ns = v;
	else
		return false;
	return true;
}

void *falcon_create(sim_device *dev)
{
	falcon_state *st = new falcon_state;
	power_on(dev, st);
	return st;
}

void falcon_reset(sim_device *dev)
{
	power_on(dev, state(dev));
}

const sim_model_ops falcon_model = {
	.kind = "nv_falcon",
	.defaults = falcon_defaults,
	.option = falcon_option,
	.create = falcon_create,
	.reset = falcon_reset,
	.mmio_read = falcon_mmio_read,
	.mmio_write = falcon_mmio_write,
	.mmio_write64b = nullptr,
	.config_written = nullptr,
	.service = falcon_service,
};

} // namespace

SIM_MODEL_REGISTER(falcon_model)
