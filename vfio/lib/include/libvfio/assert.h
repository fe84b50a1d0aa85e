// The library's checks. A failed check writes one report on standard
// error and ends the whole process with status 1:
//
//	iommu.cpp:57: Assertion Failure
//
//	  Expression: version == 0
//	  Observed: 0x1 == 0
//	  [errno: 0 - Success]
//	  Unsupported version: 1
//
// The expression is the check's source text after macro expansion (so
// errno reads "(*__errno_location ())" and MAP_FAILED "((void *) -1)"):
// people grep the kernel's and the library's sources for it.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "harness_compare.h"

#define VFIO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// C's null pointer constant, spelled so that it reads the same in reports.
#define VFIO_NULL ((void *)0)

#define VFIO_ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))

// Prints lines 1 to 4 of the report and the two spaces before the
// message; errno is captured first and restored for the message.
void vfio_report_compare(const char *file, unsigned line, const char *expression, uint64_t left,
			 const char *op, uint64_t right);
void vfio_report_message(const char *fmt, ...) VFIO_PRINTF(1, 2);
[[noreturn]] void vfio_report_end(void);
[[noreturn]] void vfio_report_fail(const char *file, unsigned line, const char *fmt, ...)
	VFIO_PRINTF(3, 4);

// A value of a check, as the Observed line shows it: signed values are
// sign-extended, pointers print as their address. A type of the library
// may say how it shows by a member vfio_observed().
template <typename T> constexpr uint64_t vfio_observed(const T &v)
{
	if constexpr (requires { v.vfio_observed(); })
		return v.vfio_observed();
	else
		return harness_widen(v).bits();
}

// The comparison core is the harness's: the same operators, compared
// with the language's own conversions, as the check's author wrote them.
using vfio_op = harness_op;
inline constexpr vfio_op VFIO_OP_EQ = HOP_EQ, VFIO_OP_NE = HOP_NE, VFIO_OP_LT = HOP_LT,
			 VFIO_OP_LE = HOP_LE, VFIO_OP_GT = HOP_GT, VFIO_OP_GE = HOP_GE;

template <vfio_op op, typename A, typename B> constexpr bool vfio_holds(const A &a, const B &b)
{
	return harness_holds<op>(a, b);
}

#define VFIO_STRINGIFY(x) #x
#define VFIO_XSTRINGIFY(x) VFIO_STRINGIFY(x)

// The operands arrive here already macro-expanded by the public macros.
#define VFIO_CHECK_OP_(a, b, op, code, ...)                                             \
	do {                                                                            \
		const auto &vfio_left_ = (a);                                           \
		const auto &vfio_right_ = (b);                                          \
		if (!vfio_holds<code>(vfio_left_, vfio_right_)) {                       \
			vfio_report_compare(__FILE_NAME__, __LINE__, #a " " #op " " #b, \
					    vfio_observed(vfio_left_), #op,             \
					    vfio_observed(vfio_right_));                \
			__VA_OPT__(vfio_report_message(__VA_ARGS__);)                   \
			vfio_report_end();                                              \
		}                                                                       \
	} while (0)

#define VFIO_CHECK_EQ(a, b, ...) VFIO_CHECK_OP_(a, b, ==, VFIO_OP_EQ, __VA_ARGS__)
#define VFIO_CHECK_NE(a, b, ...) VFIO_CHECK_OP_(a, b, !=, VFIO_OP_NE, __VA_ARGS__)
#define VFIO_CHECK_LT(a, b, ...) VFIO_CHECK_OP_(a, b, <, VFIO_OP_LT, __VA_ARGS__)
#define VFIO_CHECK_LE(a, b, ...) VFIO_CHECK_OP_(a, b, <=, VFIO_OP_LE, __VA_ARGS__)
#define VFIO_CHECK_GT(a, b, ...) VFIO_CHECK_OP_(a, b, >, VFIO_OP_GT, __VA_ARGS__)
#define VFIO_CHECK_GE(a, b, ...) VFIO_CHECK_OP_(a, b, >=, VFIO_OP_GE, __VA_ARGS__)

#define VFIO_CHECK_TRUE(cond, ...) VFIO_CHECK_NE(false, (cond), __VA_ARGS__)
#define VFIO_CHECK_NOT_NULL(ptr, ...) VFIO_CHECK_NE(VFIO_NULL, ptr, __VA_ARGS__)
#define VFIO_CHECK_NULL(ptr, ...) VFIO_CHECK_EQ(VFIO_NULL, ptr, __VA_ARGS__)

// The request's name is shown as written, not as the number it stands for.
#define VFIO_CHECK_IOCTL(fd, request, arg)                                                      \
	do {                                                                                    \
		int __ret = ioctl(fd, request, arg);                                            \
		VFIO_CHECK_EQ(__ret, 0, "ioctl(%s, %s, %s) returned %d\n", #fd, #request, #arg, \
			      __ret);                                                           \
	} while (0)

#define VFIO_FAIL(...) vfio_report_fail(__FILE_NAME__, __LINE__, __VA_ARGS__)

// Allocation and formatting that cannot fail quietly. They report at
// the caller's line.
void *vfio_calloc_checked(const char *file, unsigned line, size_t n, size_t size);
void *vfio_malloc_checked(const char *file, unsigned line, size_t size);
int vfio_snprintf_checked(const char *file, unsigned line, const char *expression, char *buf,
			  size_t size, const char *fmt, ...) VFIO_PRINTF(6, 7);

#define calloc_checked(n, size) vfio_calloc_checked(__FILE_NAME__, __LINE__, n, size)
#define malloc_checked(size) vfio_malloc_checked(__FILE_NAME__, __LINE__, size)
#define snprintf_checked(buf, size, ...)                                                      \
	vfio_snprintf_checked(__FILE_NAME__, __LINE__, "__ret < " VFIO_XSTRINGIFY(size), buf, \
			      size, __VA_ARGS__)
