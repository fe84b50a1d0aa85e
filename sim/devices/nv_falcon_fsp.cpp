// The GPU's boot status as the firmware reports it, and the firmware
// security processor: its shared memory, reached through a data port, and
// its command queue, whose MCTP messages it answers in its message queue.
#include <string.h>

#include <algorithm>

#include "nv_falcon_model.h"

namespace sim_nv_falcon_model {

uint64_t read_fsp_boot(sim_device *dev, uint64_t)
{
	return state(dev)->arch->behind_fsp && !options(dev).boot_stuck ? FSP_BOOT_COMPLETE_SUCCESS
									: 0;
}

uint64_t read_boot_status(sim_device *dev, uint64_t)
{
	return state(dev)->arch->boot_status && !options(dev).boot_stuck ? BOOT_STATUS_COMPLETE : 0;
}

uint64_t read_ofa_dma_status(sim_device *dev, uint64_t)
{
	return state(dev)->arch->behind_fsp && options(dev).ofa_unsupported
		       ? OFA_DMA_STATUS_ERROR.make(OFA_DMA_STATUS_BADF)
		       : 0;
}

// One word through the shared-memory data port, advancing the offset if
// the control register asks for it.
uint32_t emem_rw(falcon_state *st, bool write, uint32_t value)
{
	uint32_t ctrl = gpu_reg(st, FSP_EMEMC);
	uint32_t off = ctrl & EMEMC_OFFSET_MASK;
	uint32_t v = 0;
	if (off + 4 <= emem_size) {
		if (write)
			memcpy(st->emem + off, &value, 4);
		else
			memcpy(&v, st->emem + off, 4);
	}
	if (ctrl & (write ? EMEMC_AINCW : EMEMC_AINCR))
		set_gpu_reg(st, FSP_EMEMC,
			    (ctrl & ~EMEMC_OFFSET.mask()) | EMEMC_OFFSET.make(off + 4));
	return v;
}

uint64_t read_ememd(sim_device *dev, uint64_t)
{
	return emem_rw(state(dev), false, 0);
}
void on_ememd(sim_device *dev, uint64_t, uint64_t written)
{
	emem_rw(state(dev), true, written);
}

void emem_put(falcon_state *st, uint32_t off, uint32_t value)
{
	if (off + 4 <= emem_size)
		memcpy(st->emem + off, &value, 4);
}

// The FSP takes the command between head and tail (tail names its last
// word) and answers in the message queue.
void fsp_command(sim_device *dev, falcon_state *st)
{
	uint32_t head = gpu_reg(st, FSP_QUEUE_HEAD), tail = gpu_reg(st, FSP_QUEUE_TAIL);
	if (!st->arch->behind_fsp || head == tail)
		return;
	uint32_t words = (tail + 4 - head) / 4, cmd[fsp_command_words] = {};
	for (uint32_t i = 0; i < words && i < fsp_command_words; i++)
		memcpy(&cmd[i], st->emem + std::min<uint32_t>(head + 4 * i, emem_size - 4), 4);
	set_gpu_reg(st, FSP_QUEUE_TAIL, head); // consumed

	const falcon_options &o = options(dev);
	// One packet of an MCTP message in NVIDIA's vendor-defined format, or
	// nothing the FSP will answer.
	bool whole = (cmd[0] & (MCTP_HEADER_SOM | MCTP_HEADER_EOM)) ==
		     (MCTP_HEADER_SOM | MCTP_HEADER_EOM);
	bool vendor = NVDM_MSGTYPE.get(cmd[1]) == MCTP_MSGTYPE_VENDOR_PCI &&
		      NVDM_VENDOR_ID.get(cmd[1]) == NVDM_VENDOR_ID_NVIDIA;
	if (words < 2 || words > fsp_command_words || head % 4 || !whole || !vendor) {
		sim_log(dev,
			"nv_falcon: FSP drops a malformed command of %u words (header 0x%x 0x%x)",
			words, cmd[0], cmd[1]);
		return;
	}
	if (o.fsp == FSP_SILENT)
		return;
	uint32_t type = NVDM_TYPE.get(cmd[1]);
	bool fbdma = words >= fbdma_command_words &&
		     (cmd[1] & (NVDM_VENDOR_ID.mask() | NVDM_MSGTYPE.mask())) ==
			     (NVDM_VENDOR_ID.make(NVDM_VENDOR_ID_NVIDIA) |
			      NVDM_MSGTYPE.make(MCTP_MSGTYPE_VENDOR_PCI)) &&
		     type == NVDM_TYPE_FBDMA;
	uint32_t status = fbdma ? o.fsp_status : FSP_STATUS_INVALID;
	if (o.trace)
		sim_log(dev,
			"nv_falcon: FSP command of %u words, type 0x%x, answered with status %u",
			words, type, status);
	if (fbdma && status == FSP_STATUS_SUCCESS)
		st->fbdma_enabled = true;
	// The reply carries no integrity check.
	uint32_t reply[RESPONSE_WORDS] = {cmd[0],
					  (uint32_t)(NVDM_TYPE.make(NVDM_TYPE_RESPONSE) |
						     (cmd[1] & ~(NVDM_TYPE.mask() | MCTP_MSG_IC))),
					  0};
	reply[RESPONSE_COMMAND_TYPE_WORD] = type;
	reply[RESPONSE_STATUS_WORD] = status;
	uint32_t base = FSP_QUEUE_EMEM_OFFSET;
	for (unsigned i = 0; i < RESPONSE_WORDS; i++)
		emem_put(st, base + 4 * i, reply[i]);
	set_gpu_reg(st, FSP_MSGQ_HEAD, base);
	// A short reply leaves head and tail one word apart backwards: no words.
	set_gpu_reg(st, FSP_MSGQ_TAIL,
		    o.fsp == FSP_SHORT ? base - 4 : base + 4 * (RESPONSE_WORDS - 1));
}

void on_queue_head(sim_device *dev, uint64_t, uint64_t)
{
	fsp_command(dev, state(dev));
}

} // namespace sim_nv_falcon_model
