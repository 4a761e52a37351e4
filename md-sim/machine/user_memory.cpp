// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/user_memory.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mdsim {

namespace {

// process_vm_readv and process_vm_writev on the process itself: the kernel
// walks the remote range through the page tables and answers EFAULT for a
// page that is not mapped (or not writable, when writing), where a plain
// access would fault. A short count means a page past the first was missing.
bool copy_self(long call, void* local, const void* remote, size_t size) {
    if (size == 0) return true;
    const int saved = errno;
    const iovec here{local, size};
    const iovec there{const_cast<void*>(remote), size};
    long n;
    do {
        n = syscall(call, static_cast<long>(getpid()), &here, 1L, &there, 1L, 0L);
    } while (n < 0 && errno == EINTR);
    // A sandbox that refuses the calls (a seccomp filter: EPERM or ENOSYS)
    // leaves the plain copy, which a wrong address faults as before.
    if (n < 0 && (errno == EPERM || errno == ENOSYS)) {
        if (call == SYS_process_vm_readv) std::memcpy(local, remote, size);
        else std::memcpy(const_cast<void*>(remote), local, size);
        n = static_cast<long>(size);
    }
    errno = saved;
    return n == static_cast<long>(size);
}

}  // namespace

bool copy_from_user(void* to, const void* from, size_t size) { return copy_self(SYS_process_vm_readv, to, from, size); }

bool copy_to_user(void* to, const void* from, size_t size) {
    return copy_self(SYS_process_vm_writev, const_cast<void*>(from), to, size);
}

}  // namespace mdsim
