// SPDX-License-Identifier: GPL-2.0-or-later
// Copies to and from a program's memory at addresses it passed, as the
// kernel's copy_from_user and copy_to_user do: an address that is not mapped,
// or not writable where the copy writes, fails instead of faulting. Calls
// only the kernel (process_vm_readv and its kin).
#pragma once

#include <cstddef>

namespace mdsim {

// Copies size bytes from the program's address from into to. False when any
// of them cannot be read (the kernel answers EFAULT). System calls only: no
// allocation, async-signal-safe, errno left as it was.
bool copy_from_user(void* to, const void* from, size_t size);
// Copies size bytes from from to the program's address to. False when any of
// them cannot be written; those that could may have been.
bool copy_to_user(void* to, const void* from, size_t size);

}  // namespace mdsim
