// The comparison core of every check in the suite: the harness's test
// checks and libvfio's failure reports compare their operands and widen
// them for printing here, each in its own report format.
#pragma once

#include <stdint.h>

#include <type_traits>

enum harness_op { HOP_EQ, HOP_NE, HOP_LT, HOP_LE, HOP_GT, HOP_GE };

constexpr const char *harness_op_text[] = {"==", "!=", "<", "<=", ">", ">="};

template <harness_op op, typename A, typename B>
constexpr bool harness_holds(const A &a, const B &b)
{
	// Compare the operands as written; mixed signedness compares the way
	// the language does, which is what the check's author wrote.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
	if constexpr (op == HOP_EQ)
		return a == b;
	else if constexpr (op == HOP_NE)
		return a != b;
	else if constexpr (op == HOP_LT)
		return a < b;
	else if constexpr (op == HOP_LE)
		return a <= b;
	else if constexpr (op == HOP_GT)
		return a > b;
	else
		return a >= b;
#pragma GCC diagnostic pop
}

// An operand, widened by its signedness: a signed value to the largest
// signed type, an unsigned value or a pointer (its address) to the
// largest unsigned type, an enumeration as its underlying type.
struct harness_value {
	bool is_signed;
	union {
		intmax_t s;
		uintmax_t u;
	};

	// The widened value's bits: a signed value sign-extended.
	constexpr uintmax_t bits() const { return is_signed ? (uintmax_t)s : u; }
};

template <typename T> constexpr harness_value harness_widen(const T &v)
{
	harness_value out {};
	if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T> ||
		      std::is_member_pointer_v<T>) {
		out.is_signed = false;
		out.u = (uintmax_t)(uintptr_t)v;
	} else if constexpr (std::is_enum_v<T>) {
		return harness_widen(static_cast<std::underlying_type_t<T>>(v));
	} else if constexpr (std::is_signed_v<T>) {
		out.is_signed = true;
		out.s = (intmax_t)v;
	} else {
		out.is_signed = false;
		out.u = (uintmax_t)v;
	}
	return out;
}
