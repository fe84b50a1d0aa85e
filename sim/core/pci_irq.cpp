// Interrupts of the simulated PCI functions: INTx, MSI and MSI-X as
// vfio-pci's SET_IRQS sets them up, and the eventfds the models signal.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "core.h"
#include "sim/uapi.h"

using namespace sim_uapi;

namespace {

void signal_eventfd(int fd)
{
	uint64_t one = 1;
	if (fd >= 0)
		(void)!raw_write(fd, &one, sizeof(one));
}

// The kernel holds the eventfd itself, not the descriptor number: keep a
// duplicate so that the program may close or reuse its number.
int take_eventfd(int fd, int *out)
{
	char link[64], target[64];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	ssize_t n = raw_readlink(link, target, sizeof(target) - 1);
	if (n < 0)
		return -EBADF;
	target[n] = 0;
	if (strcmp(target, "anon_inode:[eventfd]"))
		return -EINVAL;
	int dup = raw_fcntl(fd, F_DUPFD_CLOEXEC, sim_own_fd_floor);
	if (dup < 0)
		return -errno;
	*out = dup;
	return 0;
}

void msi_enable_bits(sim_device *d, int type, bool on)
{
	if (type == IRQ_MSI && d->msi_cap) {
		uint16_t ctrl = d->config[d->msi_cap + 2] | d->config[d->msi_cap + 3] << 8;
		ctrl = on ? (ctrl | 1) : (ctrl & ~1);
		d->config[d->msi_cap + 2] = ctrl;
	}
	if (type == IRQ_MSIX && d->msix_cap) {
		d->config[d->msix_cap + 3] = on ? (d->config[d->msix_cap + 3] | 0x80)
						: (d->config[d->msix_cap + 3] & 0x7f);
	}
}

} // namespace

void sim_irq_release(irq_vector *v)
{
	if (v->eventfd >= 0)
		raw_close(v->eventfd);
	v->eventfd = -1;
}

unsigned sim_irq_count(const sim_device *dev, unsigned index)
{
	switch (index) {
	case VFIO_PCI_INTX_IRQ_INDEX:
		return dev->cfg.interrupt_pin ? 1 : 0;
	case VFIO_PCI_MSI_IRQ_INDEX:
		return dev->cfg.msi_vectors;
	case VFIO_PCI_MSIX_IRQ_INDEX:
		return dev->cfg.msix_vectors;
	case VFIO_PCI_ERR_IRQ_INDEX:
		return dev->cfg.pcie ? 1 : 0;
	case VFIO_PCI_REQ_IRQ_INDEX:
		return 1;
	}
	return 0;
}

void sim_irqs_disable(sim_device *dev)
{
	if (dev->irq_type == IRQ_MSI || dev->irq_type == IRQ_MSIX) {
		msi_enable_bits(dev, dev->irq_type, false);
		sim_tree_msi_irqs(dev, dev->irq_type == IRQ_MSIX, 0);
	}
	for (irq_vector &v : dev->vectors)
		sim_irq_release(&v);
	dev->vectors.clear();
	sim_irq_release(&dev->intx);
	dev->irq_type = IRQ_NONE;
}

bool sim_irq_raise(sim_device *dev, unsigned index, unsigned vector)
{
	if ((int)index != dev->irq_type || vector >= dev->vectors.size() ||
	    dev->vectors[vector].eventfd < 0)
		return false;
	signal_eventfd(dev->vectors[vector].eventfd);
	return true;
}

// SET_IRQS for MSI and MSI-X, following vfio-pci's rules.
int sim_set_msi_trigger(sim_device *dev, unsigned index, unsigned start, unsigned count,
			uint32_t flags, const void *data)
{
	bool is = dev->irq_type == (int)index;
	if (is && !count && (flags & VFIO_IRQ_SET_DATA_NONE)) {
		sim_irqs_disable(dev);
		return 0;
	}
	if (!(is || dev->irq_type == IRQ_NONE))
		return -EINVAL;
	if (flags & VFIO_IRQ_SET_DATA_EVENTFD) {
		const int32_t *fds = (const int32_t *)data;
		if (!is) {
			dev->irq_type = index;
			dev->vectors.assign(index == VFIO_PCI_MSI_IRQ_INDEX
						    ? start + count
						    : sim_irq_count(dev, index),
					    irq_vector {});
			msi_enable_bits(dev, index, true);
			sim_tree_msi_irqs(dev, index == VFIO_PCI_MSIX_IRQ_INDEX, start + count);
		}
		unsigned i;
		int ret = 0;
		for (i = 0; i < count && !ret; i++) {
			unsigned v = start + i;
			if (v >= dev->vectors.size()) {
				ret = -EINVAL;
				break;
			}
			sim_irq_release(&dev->vectors[v]);
			if (fds[i] >= 0)
				ret = take_eventfd(fds[i], &dev->vectors[v].eventfd);
		}
		if (ret) {
			for (unsigned j = start; j < start + i && j < dev->vectors.size(); j++)
				sim_irq_release(&dev->vectors[j]);
			if (!is)
				sim_irqs_disable(dev);
		}
		return ret;
	}
	if (!is)
		return -EINVAL;
	for (unsigned v = start; v < start + count; v++) {
		if (v >= dev->vectors.size() || dev->vectors[v].eventfd < 0)
			continue;
		if ((flags & VFIO_IRQ_SET_DATA_NONE) || ((const uint8_t *)data)[v - start])
			signal_eventfd(dev->vectors[v].eventfd);
	}
	return 0;
}

int sim_set_single_trigger(sim_device *dev, irq_vector *vec, bool intx, unsigned count,
			   uint32_t flags, const void *data)
{
	if (flags & VFIO_IRQ_SET_DATA_EVENTFD) {
		if (count != 1)
			return -EINVAL;
		int32_t fd = *(const int32_t *)data;
		if (intx && dev->irq_type != IRQ_NONE && dev->irq_type != IRQ_INTX)
			return -EINVAL;
		sim_irq_release(vec);
		if (fd < 0) {
			if (intx)
				dev->irq_type = IRQ_NONE;
			return 0;
		}
		int ret = take_eventfd(fd, &vec->eventfd);
		if (!ret && intx)
			dev->irq_type = IRQ_INTX;
		return ret;
	}
	if (!count) {
		if (intx && dev->irq_type == IRQ_INTX) {
			sim_irq_release(vec);
			dev->irq_type = IRQ_NONE;
			return 0;
		}
		return intx ? -EINVAL : 0;
	}
	if ((flags & VFIO_IRQ_SET_DATA_NONE) || *(const uint8_t *)data)
		signal_eventfd(vec->eventfd);
	return 0;
}
