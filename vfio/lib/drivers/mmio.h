// Register access for the user-space drivers. Every access is one
// volatile load or store of exactly the named width, so the compiler can
// neither merge, split, reorder nor drop it, and the device sees the
// accesses in program order. Each also is a compiler barrier for ordinary
// memory: what the device wrote by DMA is not read before the register
// access that made it write, and what the driver stored is not held back
// past the register write that hands it over.
#pragma once

#include <stdint.h>

#include "regs.h"

inline void mmio_compiler_barrier()
{
	asm volatile("" ::: "memory");
}

// A read is one plain move into a register: a volatile load may otherwise
// become the memory operand of the instruction that uses the value (clang
// makes "or (%rax),%ecx" of a read-modify-write), which the simulated
// platform, emulating register accesses, does not take.
template <typename T> inline T mmio_read(const void *base, uint64_t offset)
{
	T v;
	asm volatile("mov %1, %0"
		     : "=r"(v)
		     : "m"(*(const volatile T *)((const char *)base + offset))
		     : "memory");
	return v;
}

template <typename T> inline void mmio_write(void *base, uint64_t offset, T value)
{
	mmio_compiler_barrier();
	*(volatile T *)((char *)base + offset) = value;
	mmio_compiler_barrier();
}

inline uint8_t mmio_read8(const void *base, uint64_t offset)
{
	return mmio_read<uint8_t>(base, offset);
}
inline uint16_t mmio_read16(const void *base, uint64_t offset)
{
	return mmio_read<uint16_t>(base, offset);
}
inline uint32_t mmio_read32(const void *base, uint64_t offset)
{
	return mmio_read<uint32_t>(base, offset);
}
inline uint64_t mmio_read64(const void *base, uint64_t offset)
{
	return mmio_read<uint64_t>(base, offset);
}

inline void mmio_write8(void *base, uint64_t offset, uint8_t v)
{
	mmio_write<uint8_t>(base, offset, v);
}
inline void mmio_write16(void *base, uint64_t offset, uint16_t v)
{
	mmio_write<uint16_t>(base, offset, v);
}
inline void mmio_write32(void *base, uint64_t offset, uint32_t v)
{
	mmio_write<uint32_t>(base, offset, v);
}
inline void mmio_write64(void *base, uint64_t offset, uint64_t v)
{
	mmio_write<uint64_t>(base, offset, v);
}

// The same through a register's description: the access has its width.
template <typename T> inline T mmio_read(const void *base, reg<T> r)
{
	return mmio_read<T>(base, r.offset);
}
template <typename T> inline void mmio_write(void *base, reg<T> r, std::type_identity_t<T> value)
{
	mmio_write<T>(base, r.offset, value);
}

// Orders the driver's plain stores to DMA memory (descriptors, rings,
// zeroed completion records) before the register write or direct store
// that hands them to the device. The memory clobber keeps the compiler
// from moving those stores past it, which volatile alone does not.
inline void dma_wmb()
{
	asm volatile("sfence" ::: "memory");
}
// Keeps later loads from DMA memory from being satisfied before the load
// that saw the device's done flag, in the processor and in the compiler.
inline void dma_rmb()
{
	asm volatile("lfence" ::: "memory");
}
