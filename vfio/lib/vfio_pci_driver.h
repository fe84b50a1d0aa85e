// The driver framework's seams that tests reach directly.
#pragma once

#include <span>

#include "libvfio/vfio_pci_device.h"

// Probes the given drivers in order; the last one that accepts the
// device is chosen. vfio_pci_driver_probe uses the built-in list.
void vfio_pci_driver_probe_from(vfio_pci_device *device,
				std::span<const vfio_pci_driver_ops *const> drivers);
