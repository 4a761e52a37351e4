// SPDX-License-Identifier: GPL-2.0-or-later
// Which machine the process runs on: MDSIM_ROOT, looked at again only when the environment changed.
// May call guard.h and the system.
#pragma once

namespace mdsim::emulation {

// MDSIM_ROOT, or nullptr when it is unset or empty. The environment is looked
// at again only when it has changed since the last call of this thread.
const char* machine_root();

// Whether the process runs in the machine's namespace (mdsim run made it):
// its /dev is the machine's. Found at load (note_machine_namespace), for the
// machine MDSIM_ROOT named then.
bool in_machine_namespace();
void note_machine_namespace();

}  // namespace mdsim::emulation
