// userfaultfd range registration. These return 0 or a negated errno and
// leave the reporting to the caller.
#pragma once

#include <stdint.h>

int uffd_register_range(int uffd, void *start, uint64_t len, bool missing, bool wp, bool minor);
// The same, also giving the ioctls mask the kernel filled in.
int uffd_register_range_ioctls(int uffd, void *start, uint64_t len, bool missing, bool wp,
			       bool minor, uint64_t *ioctls);
int uffd_unregister_range(int uffd, void *start, uint64_t len);
