// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine as the preload layer and the command line see it: a
// directory (layout.h) holding the redirected files, the driver's state
// (state_store.h), its lock (machine_lock.h), log, devices (device_files.h)
// and their superblocks (superblock_io.h), and the status file
// (mdstat_file.h); the control requests (control_request.h); making one
// (create_machine.h). This header only gathers them.
#pragma once

#include "machine/control_request.h"
#include "machine/create_machine.h"
#include "machine/device_files.h"
#include "machine/layout.h"
#include "machine/machine_lock.h"
#include "machine/mdstat_file.h"
#include "machine/state_store.h"
#include "machine/superblock_io.h"
#include "model/model.h"
