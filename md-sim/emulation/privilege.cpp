// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/privilege.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mdsim::emulation {

namespace {

bool holds_capability(uint32_t capability) {
    const int saved = errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    const bool known = syscall(SYS_capget, &header, data) == 0;
    errno = saved;
    return known && (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

}  // namespace

bool driver_privileged() { return holds_capability(CAP_SYS_ADMIN); }

bool may_write_root_files() {
    // setfsuid of an invalid id changes nothing and answers the current one,
    // as the kernel keeps it (libfakeroot's wrapper of setfsuid is not asked).
    const int saved = errno;
    const long fsuid = syscall(SYS_setfsuid, -1);
    errno = saved;
    return fsuid == 0 || holds_capability(CAP_DAC_OVERRIDE);
}

}  // namespace mdsim::emulation
