// Register access for the user-space drivers. Every access is one
// volatile load or store of exactly the named width, so the compiler can
// neither merge, split, reorder nor drop it, and the device sees the
// accesses in program order.
#pragma once

#include <stdint.h>

template <typename T> inline T mmio_read(const void *base, uint64_t offset)
{
	return *(const volatile T *)((const char *)base + offset);
}

template <typename T> inline void mmio_write(void *base, uint64_t offset, T value)
{
	*(volatile T *)((char *)base + offset) = value;
}

inline uint8_t mmio_read8(const void *base, uint64_t offset) { return mmio_read<uint8_t>(base, offset); }
inline uint16_t mmio_read16(const void *base, uint64_t offset) { return mmio_read<uint16_t>(base, offset); }
inline uint32_t mmio_read32(const void *base, uint64_t offset) { return mmio_read<uint32_t>(base, offset); }
inline uint64_t mmio_read64(const void *base, uint64_t offset) { return mmio_read<uint64_t>(base, offset); }

inline void mmio_write8(void *base, uint64_t offset, uint8_t v) { mmio_write<uint8_t>(base, offset, v); }
inline void mmio_write16(void *base, uint64_t offset, uint16_t v) { mmio_write<uint16_t>(base, offset, v); }
inline void mmio_write32(void *base, uint64_t offset, uint32_t v) { mmio_write<uint32_t>(base, offset, v); }
inline void mmio_write64(void *base, uint64_t offset, uint64_t v) { mmio_write<uint64_t>(base, offset, v); }

// Orders the driver's plain stores to DMA memory (descriptors, rings,
// zeroed completion records) before the register write or direct store
// that hands them to the device.
inline void dma_wmb() { __builtin_ia32_sfence(); }
// Keeps later loads from DMA memory from being satisfied before the load
// that saw the device's done flag.
inline void dma_rmb() { __builtin_ia32_lfence(); }
