// SPDX-License-Identifier: GPL-2.0-or-later
// What `mdsim record` reads of the superblocks on a real machine's block
// devices: a running array's identity, and the arrays stopped there. Calls
// model/ (the superblock codec and the driver's rules) and raw system calls.
#pragma once

#include <string>
#include <vector>

#include "model/state.h"

namespace mdsim::recording {

// A block node found below the machine's /dev or run directory.
struct found_node {
    std::string path;
    char type;
    unsigned major, minor;
};

// The array's UUID, name, creation time and event count from its members'
// superblocks: the newest of those that are not faulty (the driver stops
// writing to a faulty one). False when none can be read.
bool read_array_identity(const std::string& prefix, array& a);

// The arrays stopped on the machine, into s.stopped: the superblocks on its
// block devices that no array claims, one stopped array for each UUID, as
// the driver's analyze_sbs would put it together (a member left behind is
// kept, faulty, so that its older superblock is made again). The number is
// the one the superblocks name: 0.90's minor, or the digits ending a 1.x
// name ("host:41"); 127 otherwise.
void find_stopped_arrays(const std::string& prefix, const std::vector<found_node>& nodes, state& s);

}  // namespace mdsim::recording
