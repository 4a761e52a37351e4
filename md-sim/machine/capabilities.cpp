// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace mdsim {

// Asks the kernel for the calling thread's capability sets and tests one effective bit; a failed
// call counts as not held.
bool holds_capability(uint32_t capability) {
    const int saved = errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    const bool known = syscall(SYS_capget, &header, data) == 0;
    errno = saved;
    // Capability 38 is bit 6 of data[1].
    return known && (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

}  // namespace mdsim
