// An Intel 82576 gigabit controller used as a copy engine: the PHY and
// the MAC are put into loopback, so a frame transmitted from the source
// buffer is received into the destination buffer.
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../mmio.h"
#include "libvfio/libvfio.h"

namespace {

constexpr uint16_t igb_vendor = 0x8086, igb_device = 0x10c9;

// BAR 0 registers, all 32 bits wide.
constexpr uint32_t IGB_CTRL = 0x00000;
constexpr uint32_t IGB_EECD = 0x00010; // bit 9: the EEPROM auto-read after reset is done
constexpr uint32_t IGB_CTRL_EXT = 0x00018;
constexpr uint32_t IGB_MDIC = 0x00020;
constexpr uint32_t IGB_IMC = 0x000d8;
constexpr uint32_t IGB_RCTL = 0x00100;
constexpr uint32_t IGB_TCTL = 0x00400;
constexpr uint32_t IGB_GPIE = 0x01514;
constexpr uint32_t IGB_EICS = 0x01520;
constexpr uint32_t IGB_EIMS = 0x01524;
constexpr uint32_t IGB_EIMC = 0x01528;
constexpr uint32_t IGB_EIAC = 0x0152c;
constexpr uint32_t IGB_EIAM = 0x01530;
constexpr uint32_t IGB_EICR = 0x01580;
constexpr uint32_t IGB_IVAR0 = 0x01700;
constexpr uint32_t IGB_RDBAL = 0x02800;
constexpr uint32_t IGB_RDBAH = 0x02804;
constexpr uint32_t IGB_RDLEN = 0x02808;
constexpr uint32_t IGB_SRRCTL = 0x0280c;
constexpr uint32_t IGB_RDH = 0x02810;
constexpr uint32_t IGB_RDT = 0x02818;
constexpr uint32_t IGB_RXDCTL = 0x02828;
constexpr uint32_t IGB_TDBAL = 0x03800;
constexpr uint32_t IGB_TDBAH = 0x03804;
constexpr uint32_t IGB_TDLEN = 0x03808;
constexpr uint32_t IGB_TDH = 0x03810;
constexpr uint32_t IGB_TDT = 0x03818;
constexpr uint32_t IGB_TXDCTL = 0x03828;
constexpr uint32_t IGB_GCR = 0x05b00;

constexpr uint32_t CTRL_RST = 0x04000000;
constexpr uint32_t CTRL_SPEED_MASK = 0x300;
// Full duplex, set link up, 1000 Mb/s, forced speed and duplex.
constexpr uint32_t CTRL_LINK_FORCED_1000FD = 0x1a41;
constexpr uint32_t EECD_AUTO_RD = 0x200;
constexpr uint32_t CTRL_EXT_LINK_MODE_MASK = 0x00c00000;
constexpr uint32_t CTRL_EXT_DRV_LOAD = 0x10000000;
constexpr uint32_t GCR_BIT16 = 0x10000;

constexpr uint32_t MDIC_OP_WRITE = 1u << 26, MDIC_READY = 1u << 28, MDIC_ERROR = 1u << 30;
constexpr uint32_t igb_phy_addr = 1;
constexpr uint32_t PHY_CTRL = 0; // IEEE 802.3 clause 22 control register
constexpr uint16_t PHY_CTRL_AUTONEG_RESTART = 0x1200;
constexpr uint16_t PHY_CTRL_LOOPBACK_1000FD = 0x4140;

// Receiver on, unicast and multicast promiscuous, MAC loopback, broadcast
// accept, Ethernet CRC stripped.
constexpr uint32_t RCTL_LOOPBACK = 0x0400805a;
constexpr uint32_t TCTL_EN_PSP = 0x0000000a;
constexpr uint32_t SRRCTL_ADV_ONEBUF = 0x02000000;
constexpr uint32_t XDCTL_ENABLE = 0x02000000;
constexpr uint32_t GPIE_MSIX_EIAME = 0x40000010;
constexpr uint32_t IVAR_RX0_VECTOR0 = 0x80;

constexpr uint32_t igb_ring_size = 4096;
// End of packet, insert CRC, advanced descriptor, data descriptor type.
constexpr uint32_t TXD_CMD_DATA = 0x23300000;
constexpr uint32_t RXD_STAT_DD = 0x1;

struct igb_tx_desc {
	uint64_t buffer_addr;
	uint32_t cmd_type_len;
	uint32_t olinfo_status;
};

union igb_rx_desc {
	struct {
		uint64_t pkt_addr;
		uint64_t hdr_addr;
	} read;
	struct {
		uint32_t info;
		uint32_t rss;
		uint32_t status_error;
		uint16_t length;
		uint16_t vlan;
	} wb;
};
static_assert(sizeof(igb_tx_desc) == 16 && sizeof(igb_rx_desc) == 16);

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

igb *to_igb(vfio_pci_device *device) { return (igb *)device->driver.region.vaddr; }

uint32_t igb_read32(igb *igb, uint32_t offset) { return mmio_read32(igb->registers, offset); }
void igb_write32(igb *igb, uint32_t offset, uint32_t value) { mmio_write32(igb->registers, offset, value); }

int igb_probe(vfio_pci_device *device)
{
	if (vfio_pci_config_readw(device, 0x00) != igb_vendor ||
	    vfio_pci_config_readw(device, 0x02) != igb_device)
		return -22;
	return 0;
}

void igb_reset(igb *igb)
{
	int i;

	igb_write32(igb, IGB_CTRL, igb_read32(igb, IGB_CTRL) | CTRL_RST);
	usleep(1000);

	for (i = 0; i < 20; i++) {
		if (igb_read32(igb, IGB_EECD) & EECD_AUTO_RD)
			break;
		usleep(1000);
	}
	if (i == 20)
		VFIO_CHECK_EQ(igb_read32(igb, 0x00000) & 0x04000000, 0,
			      "Device reset did not complete (CTRL.RST not cleared)");

	igb_write32(igb, IGB_IMC, 0xffffffff);
}

// Writes a PHY register through the MDI control register; 0 once the PHY
// took it, -1 on an error or when it never answers.
int igb_write_phy(igb *igb, uint32_t reg, uint16_t value)
{
	uint32_t mdic = 0;

	igb_write32(igb, IGB_MDIC, MDIC_OP_WRITE | igb_phy_addr << 21 | reg << 16 | value);
	for (int i = 0; i < 1000; i++) {
		usleep(50);
		mdic = igb_read32(igb, IGB_MDIC);
		if (mdic & MDIC_READY)
			break;
	}
	if (!(mdic & MDIC_READY) || (mdic & MDIC_ERROR))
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
		    (igb_read32(igb, IGB_CTRL_EXT) & ~CTRL_EXT_LINK_MODE_MASK) | CTRL_EXT_DRV_LOAD);

	uint16_t command = vfio_pci_config_readw(device, 0x04);
	if (!(command & 0x2) || !(command & 0x4))
		vfio_pci_config_writew(device, 0x04, command | 0x6);

	// Whether the auto-negotiation restart took hardly matters: the
	// loopback setting below replaces it.
	igb_write_phy(igb, PHY_CTRL, PHY_CTRL_AUTONEG_RESTART);
	ret = igb_write_phy(igb, PHY_CTRL, PHY_CTRL_LOOPBACK_1000FD);
	VFIO_CHECK_EQ(ret, 0, "Failed to write PHY control register");

	usleep(50000);
	igb_write32(igb, IGB_CTRL,
		    (igb_read32(igb, IGB_CTRL) & ~CTRL_SPEED_MASK) | CTRL_LINK_FORCED_1000FD);
	usleep(500000);

	igb_write32(igb, IGB_GCR, igb_read32(igb, IGB_GCR) & ~GCR_BIT16);

	igb_write32(igb, IGB_TDBAL, (uint32_t)tx_ring);
	igb_write32(igb, IGB_TDBAH, (uint32_t)(tx_ring >> 32));
	igb_write32(igb, IGB_TDLEN, sizeof(igb->tx_ring));
	igb_write32(igb, IGB_TDH, 0);
	igb_write32(igb, IGB_TDT, 0);
	igb_write32(igb, IGB_TXDCTL, XDCTL_ENABLE);

	igb_write32(igb, IGB_RDBAL, (uint32_t)rx_ring);
	igb_write32(igb, IGB_RDBAH, (uint32_t)(rx_ring >> 32));
	igb_write32(igb, IGB_RDLEN, sizeof(igb->rx_ring));
	igb_write32(igb, IGB_RDH, 0);
	igb_write32(igb, IGB_RDT, 0);
	igb_write32(igb, IGB_SRRCTL, SRRCTL_ADV_ONEBUF);
	igb_write32(igb, IGB_RXDCTL, XDCTL_ENABLE);

	igb_write32(igb, IGB_RCTL, RCTL_LOOPBACK);
	igb_write32(igb, IGB_TCTL, TCTL_EN_PSP);

	int retries = 2000;
	while (--retries >= 0) {
		if ((igb_read32(igb, IGB_TXDCTL) & XDCTL_ENABLE) &&
		    (igb_read32(igb, IGB_RXDCTL) & XDCTL_ENABLE))
			break;
		usleep(10);
	}
	VFIO_CHECK_GE(retries, 0);

	igb_write32(igb, IGB_GPIE, GPIE_MSIX_EIAME);
	igb_write32(igb, IGB_EIAC, 1);
	igb_write32(igb, IGB_EIAM, 1);
	igb_write32(igb, IGB_IVAR0, IVAR_RX0_VECTOR0);
	igb_write32(igb, IGB_EIMS, 1);

	igb->tx_idx = 0;
	igb->rx_idx = 0;
	device->driver.msi = 0;
	device->driver.max_memcpy_size = 1024;
	device->driver.max_memcpy_count = igb_ring_size - 1;
}

void igb_init(vfio_pci_device *device)
{
	igb *igb = to_igb(device);

	VFIO_CHECK_GE(device->driver.region.size, sizeof(struct igb));

	igb->registers = device->bars[0].vaddr;
	igb_reset(igb);
	vfio_pci_irq_enable(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1);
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

	VFIO_CHECK_GE(size, 60, "IGB driver requires memcpy size to be at least 60 bytes (Ethernet minimum payload size)");

	// Copies raise no interrupt.
	igb_write32(igb, IGB_EIMC, 1);

	for (uint64_t i = 0; i < count; i++) {
		igb->rx_ring[igb->rx_idx] = {.read = {.pkt_addr = dst, .hdr_addr = 0}};
		igb->tx_ring[igb->tx_idx] = {
			.buffer_addr = src,
			.cmd_type_len = (uint32_t)size | TXD_CMD_DATA,
			.olinfo_status = (uint32_t)size << 14,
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

	for (int i = 0; i < 200; i++) {
		if (*(volatile uint32_t *)&last->wb.status_error & RXD_STAT_DD) {
			dma_rmb();
			igb_write32(igb, IGB_EICR, 0xffffffff);
			igb_write32(igb, IGB_EIMS, 1);
			return 0;
		}
		usleep(1000);
	}

	// The frame never arrived: start the function over.
	igb_write32(igb, IGB_EICR, 0xffffffff);
	igb_write32(igb, IGB_EIMS, 1);
	vfio_pci_device_reset(device);
	vfio_pci_irq_restore(device, VFIO_PCI_MSIX_IRQ_INDEX, 0, 1);
	igb_hw_init(device);
	return -110;
}

void igb_send_msi(vfio_pci_device *device)
{
	igb_write32(to_igb(device), IGB_EICS, 1);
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
