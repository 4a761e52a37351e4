// SPDX-License-Identifier: GPL-2.0-or-later
// Which machine the process runs on: MDSIM_ROOT, looked at again only when the environment changed.
// May call guard.h and the system.
#pragma once

namespace mdsim::emulation {

// MDSIM_ROOT, or nullptr when it is unset or empty. The environment is looked
// at again only when it has changed since the last call of this thread.
const char* machine_root();

}  // namespace mdsim::emulation
