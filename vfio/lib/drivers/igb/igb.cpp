// An Intel 82576 gigabit controller used as a copy engine: the PHY and
// the MAC are put into loopback, so a frame transmitted from the source
// buffer is received into the destination buffer.
#include <errno.h>
#include <linux/mii.h>
#include <linux/pci_regs.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../mmio.h"
#include "igb_regs.h"
#include "libvfio/libvfio.h"

namespace {

// Full duplex at 1000 Mb/s, forced, and the link set up.
constexpr uint32_t igb_ctrl_link_forced_1000fd = IGB_CTRL_FD | IGB_CTRL_SLU |
						 (uint32_t)IGB_CTRL_SPEED.make(
							 IGB_CTRL_SPEED_1000) |
						 IGB_CTRL_FRCSPD | IGB_CTRL_FRCDPLX;
static_assert(igb_ctrl_link_forced_1000fd == 0x1a41);

// The PHY's control register: auto-negotiation restarted, then loopback
// at 1000 Mb/s full duplex.
constexpr uint16_t igb_phy_autoneg_restart = BMCR_ANENABLE | BMCR_ANRESTART;
constexpr uint16_t igb_phy_loopback_1000fd = BMCR_LOOPBACK | BMCR_FULLDPLX | BMCR_SPEED1000;
static_assert(igb_phy_autoneg_restart == 0x1200 && igb_phy_loopback_1000fd == 0x4140);

// Receiver on, unicast and multicast promiscuous, MAC loopback, broadcast
// accept, Ethernet CRC stripped.
constexpr uint32_t igb_rctl_loopback = IGB_RCTL_EN | IGB_RCTL_UPE | IGB_RCTL_MPE |
				       (uint32_t)IGB_RCTL_LBM.make(IGB_RCTL_LBM_MAC) |
				       IGB_RCTL_BAM | IGB_RCTL_SECRC;
static_assert(igb_rctl_loopback == 0x0400805a);
constexpr uint32_t igb_tctl = IGB_TCTL_EN | IGB_TCTL_PSP;
static_assert(igb_tctl == 0x0000000a);
constexpr uint32_t igb_srrctl = (uint32_t)IGB_SRRCTL_DESCTYPE.make(IGB_SRRCTL_DESCTYPE_ADV_ONEBUF);
static_assert(igb_srrctl == 0x02000000);

// One MSI-X vector, auto-masked; receive queue 0 raises it.
constexpr unsigned igb_msi_vector = 0;
constexpr uint32_t igb_msi_cause = igb_eicr_msix(igb_msi_vector);
constexpr uint32_t igb_gpie = IGB_GPIE_MULTIPLE_MSIX | IGB_GPIE_EIAME;
constexpr uint32_t igb_ivar0 = IGB_IVAR0_RX0_VALID |
			       (uint32_t)IGB_IVAR0_RX0_VECTOR.make(igb_msi_vector);
static_assert(igb_gpie == 0x40000010 && igb_ivar0 == 0x80);

constexpr uint32_t igb_ring_size = 4096;
// End of packet, insert the CRC, advanced data descriptor.
constexpr uint32_t igb_txd_cmd_data = IGB_TXD_CMD_EOP | IGB_TXD_CMD_IFCS | IGB_TXD_CMD_DEXT |
				      (uint32_t)IGB_TXD_DTYP.make(IGB_TXD_DTYP_DATA);
static_assert(igb_txd_cmd_data == 0x23300000);

// A frame's smallest payload, and the largest copy one frame makes.
constexpr uint64_t igb_min_frame = 60, igb_max_frame = 1024;

// Polls, each with its number of readings and the pause between them.
constexpr int igb_reset_readings = 20;          // 1 ms apart
constexpr int igb_mdic_readings = 1000;         // 50 us apart
constexpr int igb_queue_enable_readings = 2000; // 10 us apart
constexpr int igb_copy_readings = 200;          // 1 ms apart
// Fixed waits of the link set-up.
constexpr useconds_t igb_phy_settle_us = 50000, igb_link_settle_us = 500000;

// Laid over the start of the driver's scratch region.
struct igb {
	void *registers;
	uint32_t tx_idx;
	uint32_t rx_idx;
	uint8_t pad[0x70];
	igb_tx_desc tx_ring[igb_ring_size];
	igb_rx_desc rx_ring[igb_ring_size];
};
static_assert(offsetof(igb, tx_ring) == 0x80);
static_assert(offsetof(igb, rx_ring) == 0x10080);
static_assert(sizeof(igb) == 0x20080);

igb *to_igb(vfio_pci_device *device)
{
	return (igb *)device->driver.region.vaddr;
}

uint32_t igb_read32(igb *igb, uint32_t offset)
{
	return mmio_read32(igb->registers, offset);
}
uint32_t igb_read32(igb *igb, igb_reg r)
{
	return mmio_read(igb->registers, r);
}
void igb_write32(igb *igb, igb_reg r, uint32_t value)
{
	mmio_write(igb->registers, r, value);
}

int igb_probe(vfio_pci_device *device)
{
	if (vfio_pci_config_readw(device, PCI_VENDOR_ID) != IGB_VENDOR_INTEL ||
	    vfio_pci_config_readw(device, PCI_DEVICE_ID) != IGB_DEVICE_82576)
		return -EINVAL;
	return 0;
}

void igb_reset(igb *igb)
{
	int i;

	igb_write32(igb, IGB_CTRL, igb_read32(igb, IGB_CTRL) | IGB_CTRL_RST);
	vfio_driver_wait_us("reset", 1000);

	for (i = 0; i < igb_reset_readings; i++) {
		if (igb_read32(igb, IGB_EECD) & IGB_EECD_AUTO_RD)
			break;
		vfio_driver_wait_us("reset", 1000);
	}
	// The check's text names CTRL and its RST bit by their numbers.
	static_assert(IGB_CTRL.offset == 0x00000 && IGB_CTRL_RST == 0x04000000);
	if (i == igb_reset_readings)
		VFIO_CHECK_EQ(igb_read32(igb, 0x00000) & 0x04000000, 0,
			      "Device reset did not complete (CTRL.RST not cleared)");

	igb_write32(igb, IGB_IMC, IGB_IMC_ALL);
}

// Writes a PHY register through the MDI control register; 0 once the PHY
// took it, -1 on an error or when it never answers.
int igb_write_phy(igb *igb, uint32_t phy_reg, uint16_t value)
{
	uint32_t mdic = 0;

	igb_write32(igb, IGB_MDIC,
		    (uint32_t)(IGB_MDIC_OP.make(IGB_MDIC_OP_WRITE) |
			       IGB_MDIC_PHYADD.make(IGB_PHY_ADDRESS) |
			       IGB_MDIC_REGADD.make(phy_reg) | IGB_MDIC_DATA.make(value)));
	for (int i = 0; i < igb_mdic_readings; i++) {
		vfio_driver_wait_us("phy", 50);
		mdic = igb_read32(igb, IGB_MDIC);
		if (mdic & IGB_MDIC_READY)
			break;
	}
	if (!(mdic & IGB_MDIC_READY) || (mdic & IGB_MDIC_ERROR))
		return -1;
	return 0;
}

void igb_hw_init(vfio_pci_device *device)
{
	igb *igb = to_igb(device);
	uint64_t tx_ring = to_iova(device, igb->tx_ring);
	uint64_t rx_ring = to_iova(device, igb->rx_ring);
	int ret;

	igb_write32(igb, IGB_CTRL_EXT,
		    (igb_read32(igb, IGB_CTRL_EXT) & ~(uint32_t)IGB_CTRL_EXT_LINK_MODE.mask()) |
			    IGB_CTRL_EXT_DRV_LOAD);

	uint16_t command = vfio_pci_config_readw(device, PCI_COMMAND);
	if (!(command & PCI_COMMAND_MEMORY) || !(command & PCI_COMMAND_MASTER))
		vfio_pci_config_writew(device, PCI_COMMAND,
				       command | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);

	// Whether the auto-negotiation restart took hardly matters: the
	// loopback setting below replaces it.
	igb_write_phy(igb, MII_BMCR, igb_phy_autoneg_restart);
	ret = igb_write_phy(igb, MII_BMCR, igb_phy_loopback_1000fd);
	VFIO_CHECK_EQ(ret, 0, "Failed to write PHY control register");

	vfio_driver_wait_us("phy", igb_phy_settle_us);
	igb_write32(igb, IGB_CTRL,
		    (igb_read32(igb, IGB_CTRL) & ~(uint32_t)IGB_CTRL_SPEED.mask()) |
			    igb_ctrl_link_forced_1000fd);
	vfio_driver_wait_us("link", igb_link_settle_us);

	igb_write32(igb, IGB_GCR, igb_read32(igb, IGB_GCR) & ~IGB_GCR_CMPL_TMOUT_RESEND);

	igb_write32(igb, IGB_TDBAL, (uint32_t)tx_ring);
	igb_write32(igb, IGB_TDBAH, (uint32_t)(tx_ring >> 32));
	igb_write32(igb, IGB_TDLEN, sizeof(igb->tx_ring));
	igb_write32(igb, IGB_TDH, 0);
	igb_write32(igb, IGB_TDT, 0);
	igb_write32(igb, IGB_TXDCTL, IGB_XDCTL_ENABLE);

	igb_write32(igb, IGB_RDBAL, (uint32_t)rx_ring);
	igb_write32(igb, IGB_RDBAH, (uint32_t)(rx_ring >> 32));
	igb_write32(igb, IGB_RDLEN, sizeof(igb->rx_ring));
	igb_write32(igb, IGB_RDH, 0);
	igb_write32(igb, IGB_RDT, 0);
	igb_write32(igb, IGB_SRRCTL, igb_srrctl);
	igb_write32(igb, IGB_RXDCTL, IGB_XDCTL_ENABLE);

	igb_write32(igb, IGB_RCTL, igb_rctl_loopback);
	igb_write32(igb, IGB_TCTL, igb_tctl);

	int retries = igb_queue_enable_readings;
	while (--retries >= 0) {
		if ((igb_read32(igb, IGB_TXDCTL) & IGB_XDCTL_ENABLE) &&
		    (igb_read32(igb, IGB_RXDCTL) & IGB_XDCTL_ENABLE))
			break;
		vfio_driver_wait_us("queue", 10);
	}
	VFIO_CHECK_GE(retries, 0);

	igb_write32(igb, IGB_GPIE, igb_gpie);
	igb_write32(igb, IGB_EIAC, igb_msi_cause);
	igb_write32(igb, IGB_EIAM, igb_msi_cause);
	igb_write32(igb, IGB_IVAR0, igb_ivar0);
	igb_write32(igb, IGB_EIMS, igb_msi_cause);

	igb->tx_idx = 0;
	igb->rx_idx = 0;
	device->driver.msi = igb_msi_vector;
	device->driver.max_memcpy_size = igb_max_frame;
	device->driver.max_memcpy_count = igb_ring_size - 1;
}

void igb_init(vfio_pci_device *device)
{
	igb *igb = to_igb(device);

	VFIO_CHECK_GE(device->driver.region.size, sizeof(struct igb));

	igb->registers = device->bars[0].vaddr;
	igb_reset(igb);
	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, igb_msi_vector, 1);
	igb_hw_init(device);
}

void igb_remove(vfio_pci_device *device)
{
	igb *igb = to_igb(device);

	igb_write32(igb, IGB_RCTL, 0);
	igb_write32(igb, IGB_TCTL, 0);
	igb_reset(igb);
	vfio_pci_irq_disable(device, VFIO_PCI_MSIX_IRQ_INDEX);
}

void igb_memcpy_start(vfio_pci_device *device, uint64_t src, uint64_t dst, uint64_t size,
		      uint64_t count)
{
	igb *igb = to_igb(device);

	static_assert(igb_min_frame == 60); // as the check's text has it
	VFIO_CHECK_GE(
		size, 60,
		"IGB driver requires memcpy size to be at least 60 bytes (Ethernet minimum payload size)");

	// Copies raise no interrupt.
	igb_write32(igb, IGB_EIMC, igb_msi_cause);

	for (uint64_t i = 0; i < count; i++) {
		igb->rx_ring[igb->rx_idx] = {.read = {.pkt_addr = dst, .hdr_addr = 0}};
		igb->tx_ring[igb->tx_idx] = {
			.buffer_addr = src,
			.cmd_type_len = (uint32_t)IGB_TXD_DTALEN.make(size) | igb_txd_cmd_data,
			.olinfo_status = (uint32_t)IGB_TXD_PAYLEN.make(size),
		};
		igb->rx_idx = (igb->rx_idx + 1) % igb_ring_size;
		igb->tx_idx = (igb->tx_idx + 1) % igb_ring_size;
	}
	dma_wmb();

	igb_write32(igb, IGB_RDT, igb->rx_idx);
	igb_write32(igb, IGB_TDT, igb->tx_idx);
}

int igb_memcpy_wait(vfio_pci_device *device)
{
	igb *igb = to_igb(device);
	igb_rx_desc *last = &igb->rx_ring[(igb->rx_idx + igb_ring_size - 1) % igb_ring_size];

	for (int i = 0; i < igb_copy_readings; i++) {
		if (*(volatile uint32_t *)&last->wb.status_error & IGB_RXD_STAT_DD) {
			dma_rmb();
			igb_write32(igb, IGB_EICR, IGB_EICR_ALL);
			igb_write32(igb, IGB_EIMS, igb_msi_cause);
			return 0;
		}
		vfio_driver_wait_us("frame", 1000);
	}

	// The frame never arrived: start the function over.
	igb_write32(igb, IGB_EICR, IGB_EICR_ALL);
	igb_write32(igb, IGB_EIMS, igb_msi_cause);
	vfio_pci_device_reset(device);
	vfio_pci_irq_restore(device, VFIO_PCI_MSIX_IRQ_INDEX, igb_msi_vector, 1);
	igb_hw_init(device);
	return -ETIMEDOUT;
}

void igb_send_msi(vfio_pci_device *device)
{
	igb_write32(to_igb(device), IGB_EICS, igb_msi_cause);
}

} // namespace

extern const vfio_pci_driver_ops igb_ops = {
	.name = "igb",
	.probe = igb_probe,
	.init = igb_init,
	.remove = igb_remove,
	.memcpy_start = igb_memcpy_start,
	.memcpy_wait = igb_memcpy_wait,
	.send_msi = igb_send_msi,
};
