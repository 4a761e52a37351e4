// SPDX-License-Identifier: GPL-2.0-or-later
// Making a machine from a scenario, and the scenario lines of the files a
// machine has. Calls the model, layout.h, device_files.h, superblock_io.h,
// file_io.h, mdstat_file.h and routes.h.
#pragma once

#include <string>

#include "model/state.h"

namespace mdsim {

// Makes a machine from a parsed scenario in the empty or missing directory
// root (whose parent must exist); on failure root is left as it was and the
// reason, naming the file, is returned.
int create_machine(const std::string& root, const scenario& sc, std::string& error);
// The machine's directories and nodes below /dev and /var/run/zelmo as a
// scenario's dirs and nodes, in path order: a directory only where nothing
// of them lies below it, and none that create_machine makes anyway; and its
// devices whose size is not the one device_size gives them for sc.driver.
// Other files there (plain data, symbolic links that are no node) have no
// scenario line and are left out. False, with the reason, when a directory
// cannot be read.
bool machine_files(const std::string& root, scenario& sc, std::string& error);

}  // namespace mdsim
