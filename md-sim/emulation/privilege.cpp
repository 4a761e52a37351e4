// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/privilege.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "emulation/root.h"
#include "machine/capabilities.h"
#include "machine/layout.h"

namespace mdsim::emulation {

namespace {

// On the preload alone, a machine a user other than root made is that
// user's: as in the machine's namespace, where the user is its uid 0, the
// owner of its driver directory drives it as root. Whether uid is that owner.
bool owns_machine_alone(long uid) {
    const char* root = machine_root();
    if (root == nullptr || in_machine_namespace() || uid <= 0) return false;
    char dir[4096];
    if (!path_below_into(root, driver_dir, dir, sizeof dir)) return false;
    const int saved = errno;
    struct stat st;
    const bool found = syscall(SYS_newfstatat, AT_FDCWD, dir, &st, 0) == 0;
    errno = saved;
    return found && st.st_uid != 0 && st.st_uid == static_cast<uid_t>(uid);
}

}  // namespace

bool driver_privileged() { return holds_capability(CAP_SYS_ADMIN) || owns_machine_alone(syscall(SYS_geteuid)); }

bool may_write_root_files() {
    // setfsuid of an invalid id changes nothing and answers the current one,
    // as the kernel keeps it (libfakeroot's wrapper of setfsuid is not asked).
    const int saved = errno;
    const long fsuid = syscall(SYS_setfsuid, -1);
    errno = saved;
    return fsuid == 0 || holds_capability(CAP_DAC_OVERRIDE) || owns_machine_alone(fsuid);
}

}  // namespace mdsim::emulation
