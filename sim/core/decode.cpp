#include "decode.h"

#include <string.h>

namespace {

// A failed take consumes nothing, so p never passes end.
struct cursor {
	const uint8_t *p, *end;
	bool take(uint8_t *b)
	{
		if (p >= end)
			return false;
		*b = *p++;
		return true;
	}
	bool take_le(unsigned n, uint64_t *v)
	{
		if ((size_t)(end - p) < n)
			return false;
		*v = 0;
		for (unsigned i = 0; i < n; i++)
			*v |= (uint64_t)p[i] << (8 * i);
		p += n;
		return true;
	}
};

// Moves the value's top bit to bit 63 and shifts it back arithmetically: the byte 0xf0 is shifted
// by 56 and becomes -16. bytes must be 1 to 8, since 0 would shift by 64.
int64_t sign_extend(uint64_t v, unsigned bytes)
{
	unsigned shift = 64 - 8 * bytes;
	return (int64_t)(v << shift) >> shift;
}

// ModRM, SIB and displacement of a memory operand; false for a register
// operand (mod 3) or truncated bytes.
bool decode_modrm(cursor *c, uint8_t rex, x86_insn *d)
{
	uint8_t m;
	if (!c->take(&m))
		return false;
	unsigned mod = m >> 6, rm = m & 7;
	d->reg = ((m >> 3) & 7) | ((rex & 4) ? 8 : 0);
	if (mod == 3)
		return false;
	d->base = -1;
	d->index = -1;
	d->scale = 1;
	d->disp = 0;
	d->rip_relative = false;
	unsigned disp_bytes = mod == 1 ? 1 : mod == 2 ? 4 : 0;
	if (rm == 4) {
		uint8_t sib;
		if (!c->take(&sib))
			return false;
		unsigned idx = ((sib >> 3) & 7) | ((rex & 2) ? 8 : 0);
		unsigned base = (sib & 7) | ((rex & 1) ? 8 : 0);
		d->scale = 1u << (sib >> 6);
		// Index 4 means no index, but r12 is valid; the REX bit is already merged in, so r12
		// compares as 12.
		if (idx != 4)
			d->index = idx;
		// With mod 0, base 5 means a bare 32-bit displacement. The REX bit is ignored here, so r13
		// behaves like rbp.
		if ((sib & 7) == 5 && mod == 0)
			disp_bytes = 4;
		else
			d->base = base;
	} else if (rm == 5 && mod == 0) {
		d->rip_relative = true;
		disp_bytes = 4;
	} else {
		d->base = rm | ((rex & 1) ? 8 : 0);
	}
	uint64_t disp = 0;
	if (disp_bytes && !c->take_le(disp_bytes, &disp))
		return false;
	d->disp = disp_bytes ? sign_extend(disp, disp_bytes) : 0;
	return true;
}

} // namespace

bool x86_decode(const uint8_t *code, size_t avail, x86_insn *d)
{
	memset(d, 0, sizeof(*d));
	cursor c = {code, code + (avail > 15 ? 15 : avail)};
	bool opsize = false;
	uint8_t rep = 0, b = 0;
	for (;;) {
		if (!c.take(&b))
			return false;
		if (b == 0x66)
			opsize = true;
		else if (b == 0x67)
			d->addr32 = true;
		else if (b == 0xf2 || b == 0xf3)
			rep = b;
		else if (b == 0x64 || b == 0x65)
			d->segment = b;
		else if (b == 0x2e || b == 0x36 || b == 0x3e || b == 0x26 || b == 0xf0)
			continue;
		else
			break;
	}
	uint8_t rex = 0;
	if ((b & 0xf0) == 0x40) {
		rex = b;
		d->rex = true;
		if (!c.take(&b))
			return false;
	}
	unsigned wide = (rex & 8) ? 8 : opsize ? 2 : 4;
	switch (b) {
	case 0x88:
	case 0x89:
	case 0x8a:
	case 0x8b:
		if (!decode_modrm(&c, rex, d))
			return false;
		d->size = d->reg_size = (b & 1) ? wide : 1;
		d->kind = (b & 2) ? x86_insn::load : x86_insn::store_reg;
		break;
	case 0x63:
		// MOVSXD: a 32-bit load sign-extended into a 64-bit register
		// (with REX.W; a plain load without it).
		if (!decode_modrm(&c, rex, d))
			return false;
		d->reg_size = wide;
		d->size = wide < 4 ? wide : 4;
		d->kind = x86_insn::load_sx;
		break;
	case 0xc6:
	case 0xc7: {
		if (!decode_modrm(&c, rex, d) || (d->reg & 7) != 0)
			return false;
		d->size = (b & 1) ? wide : 1;
		unsigned imm_bytes = d->size == 8 ? 4 : d->size;
		uint64_t imm;
		if (!c.take_le(imm_bytes, &imm))
			return false;
		d->imm = imm_bytes < 8 ? (uint64_t)sign_extend(imm, imm_bytes) : imm;
		d->kind = x86_insn::store_imm;
		break;
	}
	case 0x0f: {
		uint8_t b2;
		if (!c.take(&b2))
			return false;
		if (b2 == 0xb6 || b2 == 0xb7 || b2 == 0xbe || b2 == 0xbf) {
			if (!decode_modrm(&c, rex, d))
				return false;
			d->size = (b2 & 1) ? 2 : 1;
			d->reg_size = wide;
			d->kind = (b2 & 8) ? x86_insn::load_sx : x86_insn::load_zx;
			break;
		}
		uint8_t b3;
		if (b2 != 0x38 || !c.take(&b3))
			return false;
		if (b3 == 0xf8) {
			// 66: MOVDIR64B, F2: ENQCMD, F3: ENQCMDS; the ModRM reg
			// names the destination address, r/m the source.
			if (!decode_modrm(&c, rex, d))
				return false;
			d->size = 64;
			d->reg_size = d->addr32 ? 4 : 8;
			if (rep)
				d->kind = x86_insn::enqcmd;
			else if (opsize)
				d->kind = x86_insn::store64b;
			else
				return false;
			break;
		}
		if (b3 == 0xf9 && !opsize && !rep) {
			// MOVDIRI: a direct store of a 32- or 64-bit register.
			if (!decode_modrm(&c, rex, d))
				return false;
			d->size = d->reg_size = (rex & 8) ? 8 : 4;
			d->kind = x86_insn::store_reg;
			break;
		}
		return false;
	}
	default:
		return false;
	}
	d->length = c.p - code;
	return true;
}

uint64_t x86_operand_address(const x86_insn *d, const uint64_t regs[16], uint64_t rip)
{
	uint64_t ea;
	if (d->rip_relative) {
		// The displacement counts from the next instruction: rip 0x1000, length 7 and disp 0x10
		// give 0x1017.
		ea = rip + d->length + d->disp;
	} else {
		ea = d->disp;
		if (d->base >= 0)
			ea += regs[d->base];
		if (d->index >= 0)
			ea += regs[d->index] * d->scale;
	}
	return d->addr32 ? (uint32_t)ea : ea;
}
