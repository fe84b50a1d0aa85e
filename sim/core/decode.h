// Decoding of the x86-64 instructions a program uses to reach device
// registers: MOV to and from memory (1, 2, 4, 8 bytes, also with an
// immediate), MOVZX, MOVSX and MOVSXD loads, MOVDIRI, and the 64-byte stores
// MOVDIR64B, ENQCMD and ENQCMDS.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct x86_insn {
	enum kind_t { load, load_zx, load_sx, store_reg, store_imm, store64b, enqcmd } kind;
	unsigned length;   // bytes, prefixes included
	unsigned size;     // bytes the memory access moves
	unsigned reg_size; // width of the register operand
	int reg;           // register operand; for 64-byte stores the destination address register
	bool rex;
	uint64_t imm;
	// The memory operand (for 64-byte stores, the source).
	int base, index; // -1: none
	unsigned scale;
	int64_t disp;
	bool rip_relative;
	bool addr32;
	uint8_t segment; // 0, or the FS (0x64) or GS (0x65) prefix
};

// Returns false for any instruction not in the list above.
bool x86_decode(const uint8_t *code, size_t avail, x86_insn *out);
// The memory operand's address; regs are in encoding order (rax, rcx,
// rdx, rbx, rsp, rbp, rsi, rdi, r8 ... r15), rip is the instruction's.
uint64_t x86_operand_address(const x86_insn *insn, const uint64_t regs[16], uint64_t rip);
