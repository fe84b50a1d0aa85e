// The SR-IOV VF token rules: with one VF created under the PF, opening
// the VF succeeds only with the token the PF currently holds, while the
// PF is open, after it was closed, and after its token changed, in
// every IOMMU mode.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "harness.h"
#include "libvfio/libvfio.h"

namespace {

// Both tokens are settings, so that a machine whose PF already carries
// one of them (from an earlier run, or a user of the PF) can choose others.
struct token_setting {
	const char *env;
	const char *fallback;
	const char *value;
};

token_setting pf_token = {"VF_TOKEN_CHECK_PF_TOKEN", "3f6d2e18-7c41-4b95-a0e2-5d8c19f47b36",
			  nullptr};
token_setting override_token = {"VF_TOKEN_CHECK_OVERRIDE_TOKEN",
				"c1a9074e-62bd-4f3a-8e57-b20d6f913ac4", nullptr};

const char *pf_bdf;
char *vf_bdf;
pid_t main_pid;

void token_setting_load(token_setting *setting)
{
	uuid_t uuid;
	const char *value = getenv(setting->env);

	setting->value = value ? value : setting->fallback;
	VFIO_CHECK_EQ(uuid_parse(setting->value, uuid), 0, "%s is not a UUID: %s\n", setting->env,
		      setting->value);
}

// Opens a device without probing drivers or mapping anything: 0 when the
// kernel handed out the device, else non-zero. The record is stored even
// on failure, so that cleanup can undo what was opened.
int device_init(const char *bdf, iommu *iommu, const char *vf_token, vfio_pci_device **out_device)
{
	vfio_pci_device *device = vfio_pci_device_alloc(bdf, iommu);
	*out_device = device;

	if (iommu->mode->container_path) {
		vfio_pci_group_setup(device, bdf);
		vfio_container_set_iommu(device);
		vfio_pci_group_get_device_fd(device, bdf, vf_token);
		return device->fd < 0;
	}

	vfio_pci_cdev_open(device, bdf);
	return __vfio_device_bind_iommufd(device->fd, iommu->iommufd, vf_token);
}

void device_cleanup(vfio_pci_device *device)
{
	if (!device)
		return;
	if (device->fd > 0)
		VFIO_CHECK_EQ(close(device->fd), 0);
	if (device->group_fd)
		VFIO_CHECK_EQ(close(device->group_fd), 0);
	vfio_pci_device_free(device);
}

// Runs in every process that exits through exit(); only the main
// process owns the VF.
void vf_teardown(void)
{
	if (getpid() != main_pid)
		return;
	free(vf_bdf);
	sysfs_sriov_numvfs_set(pf_bdf, 0);
}

} // namespace

FIXTURE(vf_token_check)
{
	vfio_pci_device *pf;
	vfio_pci_device *vf;
	struct iommu *iommu;
	const char *pf_token;
};

FIXTURE_VARIANT(vf_token_check)
{
	const char *iommu_mode;
	const token_setting *vf_token; // none: open the VF without a token
};

#define VF_TOKEN_VARIANT(mode, suffix, token)             \
	FIXTURE_VARIANT_ADD(vf_token_check, mode##suffix) \
	{                                                 \
		.iommu_mode = #mode, .vf_token = token,   \
	}

VF_TOKEN_VARIANT(vfio_type1_iommu, _same_uuid, &pf_token);
VF_TOKEN_VARIANT(vfio_type1v2_iommu, _same_uuid, &pf_token);
VF_TOKEN_VARIANT(iommufd_compat_type1, _same_uuid, &pf_token);
VF_TOKEN_VARIANT(iommufd_compat_type1v2, _same_uuid, &pf_token);
VF_TOKEN_VARIANT(iommufd, _same_uuid, &pf_token);

VF_TOKEN_VARIANT(vfio_type1_iommu, _diff_uuid, &override_token);
VF_TOKEN_VARIANT(vfio_type1v2_iommu, _diff_uuid, &override_token);
VF_TOKEN_VARIANT(iommufd_compat_type1, _diff_uuid, &override_token);
VF_TOKEN_VARIANT(iommufd_compat_type1v2, _diff_uuid, &override_token);
VF_TOKEN_VARIANT(iommufd, _diff_uuid, &override_token);

VF_TOKEN_VARIANT(vfio_type1_iommu, _null_uuid, nullptr);
VF_TOKEN_VARIANT(vfio_type1v2_iommu, _null_uuid, nullptr);
VF_TOKEN_VARIANT(iommufd_compat_type1, _null_uuid, nullptr);
VF_TOKEN_VARIANT(iommufd_compat_type1v2, _null_uuid, nullptr);
VF_TOKEN_VARIANT(iommufd, _null_uuid, nullptr);

FIXTURE_SETUP(vf_token_check)
{
	self->iommu = iommu_init(variant->iommu_mode);
	self->pf_token = pf_token.value;
	ASSERT_EQ(device_init(pf_bdf, self->iommu, self->pf_token, &self->pf), 0);
}

FIXTURE_TEARDOWN(vf_token_check)
{
	device_cleanup(self->vf);
	device_cleanup(self->pf);
	iommu_cleanup(self->iommu);
}

namespace {

// The VF opens exactly when it presents the PF's current token.
void open_vf_and_check(harness_test *_test, FIXTURE_DATA(vf_token_check) * self,
		       const _fixture_variant_vf_token_check *variant)
{
	const char *vf_token = variant->vf_token ? variant->vf_token->value : nullptr;
	int ret = device_init(vf_bdf, self->iommu, vf_token, &self->vf);

	if (!vf_token || strcmp(vf_token, self->pf_token))
		ASSERT_NE((ret), 0);
	else
		ASSERT_EQ((ret), 0);
}

} // namespace

TEST_F(vf_token_check, init_token_match)
{
	open_vf_and_check(_test, self, variant);
}

TEST_F(vf_token_check, pf_early_close)
{
	device_cleanup(self->pf);
	self->pf = NULL;
	open_vf_and_check(_test, self, variant);
}

TEST_F(vf_token_check, override_token)
{
	self->pf_token = override_token.value;
	vfio_device_set_vf_token(self->pf->fd, self->pf_token);
	open_vf_and_check(_test, self, variant);
}

int main(int argc, char *argv[])
{
	pf_bdf = vfio_selftests_get_bdf(&argc, argv);
	token_setting_load(&pf_token);
	token_setting_load(&override_token);
	// Equal tokens would turn every refusal of the table into an opening.
	VFIO_CHECK_NE(strcasecmp(pf_token.value, override_token.value), 0,
		      "%s and %s must differ\n", pf_token.env, override_token.env);

	if (sysfs_sriov_totalvfs_get(pf_bdf) <= 0)
		tap_exit_skip("SR-IOV may not be supported by the PF: %s\n", pf_bdf);
	if (sysfs_sriov_numvfs_get(pf_bdf) != 0)
		tap_exit_skip("SR-IOV already configured for the PF: %s\n", pf_bdf);

	sysfs_sriov_numvfs_set(pf_bdf, 1);
	main_pid = getpid();
	VFIO_CHECK_EQ(atexit(vf_teardown), 0);

	vf_bdf = sysfs_sriov_vf_bdf_get(pf_bdf, 0);
	char *vf_driver = sysfs_driver_get(vf_bdf);
	VFIO_CHECK_NE(vf_driver, VFIO_NULL);
	VFIO_CHECK_EQ(strcmp(vf_driver, "vfio-pci"), 0);
	free(vf_driver);

	printf("Created 1 VF (%s) under the PF: %s\n", vf_bdf, pf_bdf);
	return harness_main(argc, argv);
}
