// VFIO groups: their status, container and iommufd attachment and the
// device descriptors they hand out; and the device nodes under /dev/vfio
// and /dev/iommu.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

#include <algorithm>

#include "files.h"

using namespace sim_uapi;

bool group_matches(sim_device *d, const char *name, bool *has_token, uint8_t uuid[16], int *err)
{
	size_t len = strlen(d->cfg.bdf);
	*has_token = false;
	*err = 0;
	if (strncmp(d->cfg.bdf, name, len))
		return false;
	const char *p = name + len;
	if (!*p)
		return true;
	if (*p != ' ')
		return false;
	while (*p) {
		if (*p == ' ') {
			p++;
			continue;
		}
		if (!*has_token && !strncmp(p, "vf_token=", 9)) {
			p += 9;
			if (strlen(p) < 36 || !parse_uuid(p, uuid)) {
				*err = -EINVAL;
				return true;
			}
			*has_token = true;
			p += 36;
		} else {
			*err = -EINVAL;
			return true;
		}
	}
	return true;
}

long group_get_device_fd(group_file *g, const char *name)
{
	char buf[4096];
	snprintf(buf, sizeof(buf), "%s", name);
	sim_device *d = nullptr;
	bool has_token = false;
	uint8_t uuid[16];
	for (sim_device *cand : g->devices) {
		int err;
		if (group_matches(cand, buf, &has_token, uuid, &err)) {
			if (err)
				return err;
			d = cand;
			break;
		}
	}
	if (!d)
		return -ENODEV;
	int rc = validate_vf_token(d, has_token, uuid);
	if (rc)
		return rc;
	if (!g->container && !g->ictx)
		return -EINVAL;
	if (g->container && !g->container->type)
		return -EINVAL;
	auto *df = new device_file;
	df->ops = &device_ops;
	df->dev = d;
	df->group = g;
	sim_file_get(g);
	if ((rc = device_open_common(df, false))) {
		sim_file_put(df);
		return rc;
	}
	if (g->ictx) {
		// iommufd's compatibility: the device binds to the context and
		// attaches to the compat IOAS.
		iommufd_file *ctx = g->ictx;
		sim_file_get(ctx);
		df->ictx = ctx;
		df->devid = ictx_add(ctx, {OBJ_DEVICE, nullptr, 0, 0, d});
		uint32_t pt = ctx->compat_ioas;
		if ((rc = ictx_attach(ctx, df, &pt))) {
			sim_file_put(df);
			return rc;
		}
	} else {
		d->space = g->container->space;
	}
	df->access_granted = true;
	return sim_fd_install(df, dev_state_path(d->cfg.bdf, ".lock"), O_CLOEXEC);
}

void group_unset(group_file *g)
{
	if (g->container) {
		container_file *c = g->container;
		if (c->space)
			for (sim_device *d : g->devices)
				io_space_detach(c->space, d);
		c->groups.erase(std::remove(c->groups.begin(), c->groups.end(), g),
				c->groups.end());
		container_unset(c);
		g->container = nullptr;
		sim_file_put(c);
	}
	if (g->ictx) {
		sim_file_put(g->ictx);
		g->ictx = nullptr;
	}
}

long group_ioctl(sim_file *f, unsigned long req, void *arg)
{
	auto *g = as<group_file>(f);
	switch (req) {
	case VFIO_GROUP_GET_STATUS: {
		if (!arg)
			return -EFAULT;
		vfio_group_status st;
		memcpy(&st, arg, sizeof(st));
		if (st.argsz < sizeof(st))
			return -EINVAL;
		st.flags = 0;
		if (g->container || g->ictx)
			st.flags = VFIO_GROUP_FLAGS_CONTAINER_SET | VFIO_GROUP_FLAGS_VIABLE;
		else if (g->viable())
			st.flags = VFIO_GROUP_FLAGS_VIABLE;
		memcpy(arg, &st, sizeof(st));
		return 0;
	}
	case VFIO_GROUP_SET_CONTAINER: {
		if (!arg)
			return -EFAULT;
		int fd = *(int *)arg;
		if (fd < 0)
			return -EINVAL;
		if (g->container || g->ictx)
			return -EINVAL;
		sim_file *target = sim_fd_file(fd);
		if (!target)
			return raw_fcntl(fd, F_GETFD, 0) < 0 ? -EBADF : -EBADFD;
		if (!g->viable())
			return -EBUSY;
		if (target->ops == &container_ops) {
			auto *c = as<container_file>(target);
			sim_file_get(c);
			c->groups.push_back(g);
			g->container = c;
			if (c->space)
				container_attach_devices(c, g);
			return 0;
		}
		if (target->ops == &iommufd_ops) {
			auto *ctx = as<iommufd_file>(target);
			if (!compat_ioas(ctx))
				ctx->compat_ioas = ictx_add(ctx, {OBJ_IOAS, io_space_new(), 0, 0,
								  nullptr});
			sim_file_get(ctx);
			g->ictx = ctx;
			return 0;
		}
		return -EBADFD;
	}
	case VFIO_GROUP_UNSET_CONTAINER:
		if (!g->container && !g->ictx)
			return -EINVAL;
		for (sim_device *d : g->devices)
			if (d->open_count)
				return -EBUSY;
		group_unset(g);
		return 0;
	case VFIO_GROUP_GET_DEVICE_FD:
		if (!arg)
			return -EFAULT;
		return group_get_device_fd(g, (const char *)arg);
	}
	return -ENOTTY;
}

void group_release(sim_file *f)
{
	auto *g = as<group_file>(f);
	group_unset(g);
	if (g->lock_fd >= 0)
		raw_close(g->lock_fd);
	delete g;
}

const sim_file_ops group_ops = {"vfio-group", group_ioctl, nullptr,
				nullptr,      nullptr,     group_release};

std::string sim_node_backing(std::string_view path)
{
	const std::string &root = sim_state_root();
	if (root.empty())
		return {};
	if (path == "/dev/vfio/vfio" || path == "/dev/iommu")
		return root + std::string(path);
	if (path.substr(0, 18) == "/dev/vfio/devices/" && path.size() > 22 &&
	    path.substr(18, 4) == "vfio")
		return root + std::string(path);
	if (path.substr(0, 10) == "/dev/vfio/" && path.size() > 10 &&
	    path.find_first_not_of("0123456789", 10) == std::string_view::npos)
		return root + std::string(path);
	return {};
}

sim_file *sim_node_open(std::string_view path, int fd, int *err)
{
	const std::string &root = sim_state_root();
	if (path == "/dev/vfio/vfio") {
		auto *c = new container_file;
		c->ops = &container_ops;
		return c;
	}
	if (path == "/dev/iommu") {
		auto *ctx = new iommufd_file;
		ctx->ops = &iommufd_ops;
		return ctx;
	}
	if (path.substr(0, 18) == "/dev/vfio/devices/") {
		std::string bdf;
		sim_read_file(root + std::string(path), &bdf);
		sim_device *d = sim_device_get(bdf);
		if (!d) {
			*err = -ENODEV;
			return nullptr;
		}
		auto *df = new device_file;
		df->ops = &device_ops;
		df->dev = d;
		return df;
	}
	// A group: one user at a time, in any process.
	if (raw_flock(fd, LOCK_EX | LOCK_NB)) {
		*err = -EBUSY;
		return nullptr;
	}
	auto *g = new group_file;
	g->ops = &group_ops;
	g->number = atoi(std::string(path.substr(10)).c_str());
	g->lock_fd = raw_fcntl(fd, F_DUPFD_CLOEXEC, sim_own_fd_floor);
	std::string gdir = root + "/sys/kernel/iommu_groups/" + std::to_string(g->number) +
			   "/devices";
	if (DIR *d = opendir(gdir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				if (sim_device *dev = sim_device_get(e->d_name))
					g->devices.push_back(dev);
		closedir(d);
	}
	std::sort(g->devices.begin(), g->devices.end(),
		  [](sim_device *a, sim_device *b) { return strcmp(a->cfg.bdf, b->cfg.bdf) < 0; });
	return g;
}

std::string sim_debugfs_dump(std::string_view bdf)
{
	sim_device *d = sim_device_get(bdf);
	if (!d)
		return {};
	return io_space_dump_intel(d->space, d->cfg.bdf);
}
