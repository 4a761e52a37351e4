// SPDX-License-Identifier: GPL-2.0-or-later
// The model's copy of the md driver's interface against the kernel's headers.
#include <limits.h>
#include <linux/major.h>
#include <linux/raid/md_p.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "model/md_abi.h"
#include "model/scenario_text.h"
#include "pathnames.h"

namespace {

using namespace mdsim;

// Ties the model's constants and structures to the kernel's headers at compile time: a value that
// differs stops the build at its static_assert, before a test can run. The last of them ties the
// machine's directories to the ones in pathnames.h. The test at the end compares three of the
// values once more at run time.
static_assert(RAID_VERSION == raid_version_request && GET_ARRAY_INFO == get_array_info_request &&
              GET_DISK_INFO == get_disk_info_request && HOT_REMOVE_DISK == hot_remove_disk_request &&
              HOT_ADD_DISK == hot_add_disk_request && SET_DISK_FAULTY == set_disk_faulty_request &&
              GET_BITMAP_FILE == get_bitmap_file_request && ADD_NEW_DISK == add_new_disk_request &&
              SET_ARRAY_INFO == set_array_info_request && SET_BITMAP_FILE == set_bitmap_file_request &&
              RUN_ARRAY == run_array_request && STOP_ARRAY == stop_array_request &&
              STOP_ARRAY_RO == stop_array_ro_request && RESTART_ARRAY_RW == restart_array_rw_request &&
              CLUSTERED_DISK_NACK == clustered_disk_nack_request);
// Equal sizes are what this proves; the order of the fields is not compared, so a change to a
// structure needs a look at the header as well.
static_assert(sizeof(disk_info) == sizeof(mdu_disk_info_t) && sizeof(array_info) == sizeof(mdu_array_info_t) &&
              sizeof(version_info) == sizeof(mdu_version_t) && sizeof(bitmap_file_info) == sizeof(mdu_bitmap_file_t));
// The header gives bit numbers and the model gives masks, hence the shifts: bit 3, removed, is the
// mask 0x8. The feature flags further down are masks in the header already and are compared as
// they are.
static_assert(disk_faulty == 1 << MD_DISK_FAULTY && disk_active == 1 << MD_DISK_ACTIVE &&
              disk_sync == 1 << MD_DISK_SYNC && disk_removed == 1 << MD_DISK_REMOVED &&
              disk_write_mostly == 1 << MD_DISK_WRITEMOSTLY && disk_journal == 1 << MD_DISK_JOURNAL);
static_assert(sb_clean == 1u << MD_SB_CLEAN && sb_bitmap_present == 1u << MD_SB_BITMAP_PRESENT);
static_assert(feature_bitmap_offset == MD_FEATURE_BITMAP_OFFSET &&
              feature_recovery_offset == MD_FEATURE_RECOVERY_OFFSET &&
              feature_replacement == MD_FEATURE_REPLACEMENT && feature_journal == MD_FEATURE_JOURNAL);
static_assert(md_major == MD_MAJOR, "the md driver's major number");
static_assert(name_max == NAME_MAX);
static_assert(machine_dev_dir == paths::dev_dir && machine_run_dir == paths::run_dir);

TEST(MdAbi, RequestNumbersAreTheKernels) {
    EXPECT_EQ(static_cast<unsigned long>(GET_DISK_INFO), get_disk_info_request);
    EXPECT_EQ(static_cast<unsigned long>(SET_ARRAY_INFO), set_array_info_request);
    EXPECT_EQ(static_cast<unsigned>(MD_MAJOR), md_major);
}

}  // namespace
