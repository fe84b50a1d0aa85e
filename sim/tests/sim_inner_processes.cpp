// Inside vfio-sim: children, descriptors and threads.
#include "sim_inner.h"

// ---- processes and threads ----

TEST(Processes, ChildrenInheritTheState)
{
	cdev_setup s;
	ASSERT_NO_FATAL_FAILURE(s.open_all());
	ASSERT_NO_FATAL_FAILURE(s.bind_attach());
	uint64_t va = (uint64_t)anon(pg);
	ASSERT_EQ(0, s.map(va, 0x100000, pg));
	pid_t pid = fork();
	if (pid == 0) {
		// The child holds the same descriptors and mappings.
		uint64_t n = 0;
		// The refused second map proves that the child sees the mapping, and the unmap that it can
		// change it. The order matters, as after the unmap the same map would succeed.
		int ok = s.map(va, 0x100000, pg) == -EEXIST && s.unmap(0x100000, pg, &n) == 0 &&
			 n == pg;
		_exit(ok ? 0 : 1);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The parent's state is its own.
	EXPECT_EQ(-EEXIST, s.map(va, 0x100000, pg));
}

TEST(Processes, BulkClosedDescriptorsAreForgotten)
{
	int c = open("/dev/vfio/vfio", O_RDWR);
	ASSERT_GE(c, 0);
	// This closes the descriptor without going through close(), so a record kept by descriptor
	// number has to be dropped here as well.
	ASSERT_EQ(0, close_range(c, c, 0));
	// The number comes back for an ordinary file, which is no container.
	int f = open("/proc/self/status", O_RDONLY);
	// open() returns the lowest free number, so the file gets the container's old one. A stale
	// record would answer the request below as a container.
	ASSERT_EQ(c, f);
	EXPECT_EQ(-ENOTTY, io(f, VFIO_GET_API_VERSION, nullptr));
	close(f);
}

TEST(Processes, AGroupHasOneUserAcrossProcesses)
{
	int g = open(group_path.c_str(), O_RDWR);
	ASSERT_GE(g, 0);
	pid_t pid = fork();
	if (pid == 0) {
		// The child holds an inherited copy of g, but a new open is still refused: the limit is on
		// opens of the group, not on processes.
		int again = open(group_path.c_str(), O_RDWR);
		_exit(again < 0 && errno == EBUSY ? 0 : 1);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(g);
	// The child has exited and its copy is closed with it, so the parent's close was the last one
	// and the group is free again.
	g = open(group_path.c_str(), O_RDWR);
	EXPECT_GE(g, 0);
	close(g);
}

// ---- threads (devices SIM_DEVICES, space separated) ----

namespace {

// Input and result of one thread. The thread alone writes ok, and it is read only after the join,
// so it needs no lock.
struct thread_arg {
	std::string dev;
	int container; // -1: cdev path
	int iommufd;
	uint32_t ioas;
	bool ok;
	pthread_barrier_t *barrier;
};

// Opens one device, by group or by cdev, between two barrier waits. The first starts the threads
// together; the second keeps each descriptor open until the last thread has finished, so all the
// devices are in use at once. A failure must not return early, because a thread missing from the
// second wait would block the others forever.
void *open_device(void *p)
{
	auto *a = (thread_arg *)p;
	pthread_barrier_wait(a->barrier);
	int fd = -1, g = -1;
	if (a->container >= 0) {
		// A group can be opened only once, so the listed devices must each be in a group of their
		// own.
		g = open(("/dev/vfio/" +
			  link_base("/sys/bus/pci/devices/" + a->dev + "/iommu_group"))
				 .c_str(),
			 O_RDWR);
		a->ok = g >= 0 && io(g, VFIO_GROUP_SET_CONTAINER, &a->container) == 0;
		// Whoever comes first sets the type; the others' requests fail.
		ioctl(a->container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU);
		fd = a->ok ? io(g, VFIO_GROUP_GET_DEVICE_FD, a->dev.c_str()) : -1;
	} else {
		fd = open(cdev_path(a->dev).c_str(), O_RDWR);
		vfio_device_bind_iommufd bind = {sizeof(bind), 0, a->iommufd, 0, 0};
		vfio_device_attach_iommufd_pt at = {sizeof(at), 0, a->ioas, 0};
		// The steps depend on each other: a failed open or bind stops the chain before the attach.
		a->ok = fd >= 0 && io(fd, VFIO_DEVICE_BIND_IOMMUFD, &bind) == 0 &&
			io(fd, VFIO_DEVICE_ATTACH_IOMMUFD_PT, &at) == 0;
	}
	vfio_device_info info = {sizeof(info)};
	// An answer to GET_INFO shows that the descriptor works, not just that it was handed out.
	a->ok = a->ok && fd >= 0 && io(fd, VFIO_DEVICE_GET_INFO, &info) == 0;
	pthread_barrier_wait(a->barrier);
	if (fd >= 0)
		close(fd);
	if (g >= 0)
		close(g);
	return nullptr;
}

// Splits at single spaces: "a b" gives "a" and "b". A trailing space adds nothing, but two spaces
// in a row would give an empty name.
std::vector<std::string> devices_from_env()
{
	std::vector<std::string> out;
	std::string all = env_or("SIM_DEVICES", "");
	for (size_t pos = 0; pos < all.size();) {
		size_t sp = all.find(' ', pos);
		out.push_back(
			all.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
		pos = sp == std::string::npos ? all.size() : sp + 1;
	}
	return out;
}

void open_in_parallel(bool container)
{
	std::vector<std::string> devs = devices_from_env();
	// An empty list would leave nothing to test, and a barrier for zero threads is invalid.
	ASSERT_FALSE(devs.empty());
	int c = open(container ? "/dev/vfio/vfio" : "/dev/iommu", O_RDWR);
	ASSERT_GE(c, 0);
	uint32_t ioas = 0;
	if (!container) {
		iommu_ioas_alloc alloc = {sizeof(alloc), 0, 0};
		ASSERT_EQ(0, io(c, IOMMU_IOAS_ALLOC, &alloc));
		ioas = alloc.out_ioas_id;
	}
	pthread_barrier_t barrier;
	pthread_barrier_init(&barrier, nullptr, devs.size());
	// Sized before the first thread starts, because the threads keep pointers into args and the
	// vector must not reallocate.
	std::vector<thread_arg> args(devs.size());
	std::vector<pthread_t> threads(devs.size());
	for (size_t i = 0; i < devs.size(); i++) {
		// A container of -1 selects the cdev path. The iommufd field gets c either way but is read
		// only on that path.
		args[i] = {devs[i], container ? c : -1, c, ioas, false, &barrier};
		pthread_create(&threads[i], nullptr, open_device, &args[i]);
	}
	for (size_t i = 0; i < devs.size(); i++) {
		pthread_join(threads[i], nullptr);
		EXPECT_TRUE(args[i].ok) << devs[i];
	}
	// All threads are joined by now, so none can still be inside the barrier or using c.
	pthread_barrier_destroy(&barrier);
	close(c);
}

} // namespace

TEST(Threads, ParallelOpensThroughGroups)
{
	open_in_parallel(true);
}
TEST(Threads, ParallelOpensThroughCdevs)
{
	open_in_parallel(false);
}

// ---- the device thread (a device whose model has work of its own) ----

namespace {

// A number of /proc/self/status: FDSize (the descriptor table's size) or
// Threads.
long status_number(const char *name)
{
	std::string text;
	char buf[4096];
	int fd = open("/proc/self/status", O_RDONLY);
	for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0;)
		text.append(buf, n);
	if (fd >= 0)
		close(fd);
	std::string key = std::string("\n") + name + ":";
	size_t at = text.find(key);
	return at == std::string::npos ? -1 : atol(text.c_str() + at + key.size());
}

// The platform keeps an interrupt's eventfd as a duplicate of its own at a
// high number. Had the table to grow for it while the device thread shares
// it, the kernel would wait out an RCU grace period first: milliseconds off
// the processor in every process that enables an interrupt. What went
// wrong, or empty.
std::string eventfd_needs_no_larger_table(device_fixture &d)
{
	long threads = status_number("Threads");
	if (threads < 2)
		return "no device thread: Threads " + std::to_string(threads);
	long before = status_number("FDSize");
	int efd = eventfd(0, EFD_NONBLOCK);
	long rc = d.set_irqs(0x24, VFIO_PCI_MSIX_IRQ_INDEX, 0, {efd});
	long after = status_number("FDSize");
	d.set_irqs(0x21, VFIO_PCI_MSIX_IRQ_INDEX, 0, {}, 0);
	close(efd);
	if (rc)
		return "SET_IRQS " + std::to_string(rc);
	if (after != before)
		return "FDSize " + std::to_string(before) + " -> " + std::to_string(after) +
		       " with the thread running";
	return "";
}

} // namespace

using DeviceThread = device_fixture;

TEST_F(DeviceThread, AnInterruptNeedsNoLargerDescriptorTable)
{
	EXPECT_EQ("", eventfd_needs_no_larger_table(*this));
}

// A forked child has a table of its own, as large as its descriptors need,
// and starts its thread at its first request.
TEST_F(DeviceThread, AChildsInterruptNeedsNoLargerDescriptorTable)
{
	int out[2];
	ASSERT_EQ(0, pipe(out));
	pid_t pid = fork();
	if (pid == 0) {
		vfio_device_info info = {sizeof(info)};
		std::string why = io(s.dev, VFIO_DEVICE_GET_INFO, &info)
					  ? "GET_INFO failed"
					  : eventfd_needs_no_larger_table(*this);
		(void)!write(out[1], why.data(), why.size());
		_exit(why.empty() ? 0 : 1);
	}
	close(out[1]);
	char why[256];
	ssize_t n = read(out[0], why, sizeof(why));
	close(out[0]);
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		<< std::string(why, n > 0 ? n : 0);
}
