// The probes that ask the running kernel, each judged by something the
// test did itself (a page it touched, a mapping it removed) or by a second
// kernel interface that must agree.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mm/hugetlb.h"
#include "mm/pagemap.h"
#include "mm/parse.h"
#include "mm/proc.h"
#include "mm/thp.h"
#include "mm/uffd.h"
#include "support.h"

namespace {

struct mapping {
	void *addr;
	size_t len;
	mapping(size_t len, int flags = MAP_PRIVATE | MAP_ANONYMOUS)
		: addr(mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0)),
		  len(len)
	{
	}
	~mapping() { munmap(addr, len); }
	char *at(size_t off) const { return static_cast<char *>(addr) + off; }
};

// The start of the VMA that holds addr: anonymous mappings merge with
// their neighbours, and smaps names entries by their start.
void *vma_start(void *addr)
{
	procmap_fd ctx;
	if (procmap_open(getpid(), &ctx) || !find_vma_procmap(&ctx, addr))
		return nullptr;
	procmap_close(&ctx);
	return (void *)ctx.query.vma_start;
}

TEST(pagemap, sees_the_page_that_was_touched)
{
	int fd = open("/proc/self/pagemap", O_RDONLY);
	ASSERT_GE(fd, 0);
	mapping m(2 * mm_page_size());
	*m.at(0) = 1;
	// Both answers are cross-checked against PAGEMAP_SCAN inside.
	EXPECT_TRUE(pagemap_populated(fd, m.at(0)));
	EXPECT_FALSE(pagemap_populated(fd, m.at(mm_page_size())));
	EXPECT_EQ(UINT64_MAX, pagemap_pfn(fd, m.at(mm_page_size())));
	if (is_root()) {
		EXPECT_NE(0u, pagemap_pfn(fd, m.at(0)));
	}
	close(fd);
}

TEST(pagemap, soft_dirty_follows_clear_and_write)
{
	if (!soft_dirty_supported())
		GTEST_SKIP() << "no soft-dirty tracking in this kernel";
	int fd = open("/proc/self/pagemap", O_RDONLY);
	mapping m(mm_page_size());
	*m.at(0) = 1;
	soft_dirty_clear();
	EXPECT_FALSE(pagemap_soft_dirty(fd, m.at(0)));
	*m.at(0) = 2;
	EXPECT_TRUE(pagemap_soft_dirty(fd, m.at(0)));
	close(fd);
}

// A THP as the smaps counter sees it and as kpageflags sees it.
TEST(folio_orders, agree_with_smaps_on_a_huge_page)
{
	if (!is_root() || !thp_enabled())
		GTEST_SKIP() << "needs root and THP";
	const size_t huge = 2u << 20;
	mapping area(3 * huge);
	char *aligned = (char *)(((uintptr_t)area.addr + huge - 1) & ~(huge - 1));
	ASSERT_EQ(0, madvise(aligned, huge, MADV_HUGEPAGE));
	memset(aligned, 1, huge);
	// The aligned range may share its VMA with the rest of the area; the
	// smaps entry is named by the VMA's start.
	procmap_fd ctx;
	ASSERT_EQ(0, procmap_open(getpid(), &ctx));
	ASSERT_TRUE(find_vma_procmap(&ctx, aligned));
	void *vma = (void *)ctx.query.vma_start;
	procmap_close(&ctx);
	char buf[64];
	const char *field = __get_smap_entry(vma, "AnonHugePages:", buf, sizeof(buf));
	ASSERT_NE(nullptr, field);
	uint64_t kb = 0;
	ASSERT_TRUE(mm_parse_ulong(field, &kb));
	EXPECT_EQ(kb == 2048, folio_orders_check(aligned, huge, 1, huge))
		<< "AnonHugePages " << kb << " kB";
}

TEST(procmap, finds_a_mapping_until_it_is_gone)
{
	procmap_fd ctx;
	ASSERT_EQ(0, procmap_open(getpid(), &ctx));
	void *p = mmap(nullptr, mm_page_size(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	EXPECT_TRUE(find_vma_procmap(&ctx, p));
	EXPECT_EQ((uintptr_t)p, ctx.query.vma_start);
	munmap(p, mm_page_size());
	EXPECT_FALSE(find_vma_procmap(&ctx, p));
	EXPECT_EQ(0, procmap_close(&ctx));
}

TEST(uffd, register_and_unregister_a_range)
{
	int uffd = syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK);
	if (uffd < 0)
		GTEST_SKIP() << "userfaultfd: " << strerror(errno);
	uffdio_api api = {UFFD_API, 0, 0};
	ASSERT_EQ(0, ioctl(uffd, UFFDIO_API, &api));
	mapping m(4 * mm_page_size());
	uint64_t ioctls = 0;
	ASSERT_EQ(0, uffd_register_range_ioctls(uffd, m.addr, m.len, true, false, false, &ioctls));
	EXPECT_TRUE(ioctls & (1ull << _UFFDIO_COPY));
	EXPECT_EQ(-EINVAL, uffd_register_range(uffd, m.at(1), mm_page_size(), true, false, false));
	EXPECT_EQ(0, uffd_unregister_range(uffd, m.addr, m.len));
	close(uffd);
}

TEST(thp_orders, match_the_per_order_directories)
{
	if (!thp_available())
		GTEST_SKIP() << "no THP";
	uint64_t expected = 0;
	const std::string dir = "/sys/kernel/mm/transparent_hugepage/";
	DIR *d = opendir(dir.c_str());
	while (dirent *e = readdir(d)) {
		uint64_t kb;
		if (sscanf(e->d_name, "hugepages-%lukB", &kb) == 1 &&
		    access((dir + e->d_name + "/enabled").c_str(), R_OK) == 0)
			expected |= 1ull << __builtin_ctzl(kb * 1024 / mm_page_size());
	}
	closedir(d);
	EXPECT_EQ(expected, thp_orders_supported());
}

TEST(proc, status_and_mremap_raw)
{
	mapping m(64 * mm_page_size());
	memset(m.addr, 1, m.len);
	EXPECT_GE(rss_anon(), 256u);
	EXPECT_TRUE(check_vmflag(vma_start(m.addr), "wr"));
	EXPECT_FALSE(vmflag_io(vma_start(m.addr)));
	uint64_t kb;
	bool counted = read_text("/proc/meminfo").find("\nHardwareCorrupted:") != std::string::npos;
	EXPECT_EQ(counted ? 0 : -1, hwpoison_corrupted_kb(&kb));
	EXPECT_EQ(m.addr, mremap_raw(m.addr, m.len, m.len / 2, 0, nullptr));
}

} // namespace
