// SPDX-License-Identifier: GPL-2.0-or-later
// The rules of the simulated md driver: its answer to each control request,
// the reads of nodes under injected faults, and the changes the command line
// makes. Stated here, made in driver_rules.cpp (requests), failure_rules.cpp,
// adding_rules.cpp and assembly_rules.cpp; they call only the model.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/md_abi.h"
#include "model/state.h"
#include "model/superblock.h"

namespace mdsim {

// The kernel takes the request number as an unsigned int: upper bits dropped.
constexpr unsigned long kernel_request(unsigned long request) { return request & 0xffffffffUL; }
// The request's name; empty for numbers the md driver does not know.
std::string request_name(unsigned long request);
// The number of a request md_ioctl knows, by its name (for injected faults).
std::optional<unsigned long> simulated_request(std::string_view name);
// The three requests open to every process.
bool reading_request(unsigned long request);

// What GET_ARRAY_INFO reports of an array (level, size, layout, chunk).
array_info describe_array(const array& a);

// What the md driver copies from and to the caller's memory for a request
// (copy_from_user, copy_to_user), in bytes; 0 for nothing. value is the
// argument as passed (SET_ARRAY_INFO copies nothing from a null one).
struct argument_copies {
    size_t in = 0, out = 0;
};
argument_copies copies_of(unsigned long request, uint64_t value);

// The result of a request or a change: 0, or -1 with an errno value.
struct answer {
    int result = 0;
    int error = 0;
    bool event = false;  // an md event: readers of the status file are signalled
};

// Looks up the name of a block device by its number, for members added later.
using device_namer = std::function<std::optional<std::string>(unsigned major, unsigned minor)>;

// What md_import_device finds on a device: its size, and its superblock of
// the array's metadata (load_super), or why there is none.
struct device_superblock {
    unsigned major = 0;
    unsigned minor = 0;
    bool present = false;  // the machine has a device of that number
    uint64_t bytes = 0;    // its size
    superblock_check check = superblock_check::no_magic;
    uint64_t offset = 0;   // where the superblock lies, in bytes (0.90: rdev->sb_start)
    superblock sb;
};

// A control request on the array node of minor number `array`.
struct request {
    unsigned long number = 0;  // the request number as passed to ioctl
    int array = 0;
    uint64_t value = 0;        // by-value requests: the device number in the kernel's encoding
    int disk_number = 0;       // GET_DISK_INFO: the descriptor number asked for
    bool unreadable = false;   // the record copies_of names could not be copied in
    disk_info disk{};          // ADD_NEW_DISK: the record copied in
    array_info info{};         // SET_ARRAY_INFO: the record copied in (zeros for a null argument)
    // ADD_NEW_DISK and HOT_ADD_DISK: the device added; RUN_ARRAY and
    // ADD_NEW_DISK of an array without a personality: its members too; read
    // with the array's metadata (superblocks_wanted).
    std::vector<device_superblock> devices{};
};

// Whether the driver reads devices for this request on the state: the
// metadata to read their superblocks with, and the devices (the one a
// request adds, in disk or by value, and the members of an array that does
// not run).
struct superblock_reads {
    metadata_version metadata = metadata_version::v0_90;
    std::vector<std::pair<unsigned, unsigned>> devices;
};
std::optional<superblock_reads> superblocks_wanted(const state& s, const request& r);

// The slot a member's own superblock records for its descriptor number
// (super_90_validate: in sync; super_1_validate: a role below the
// journal's), -1 for none.
int superblock_role(const superblock& sb, int desc);

// md.c:analyze_sbs over the superblocks of array a's members (found in
// devices by their device numbers), as do_md_run starts it: the freshest
// superblock (the highest event count, the first member of them) gives the
// array's geometry and identity; a member whose superblock does not load
// is kicked, and so is one that claims a slot with a count more than one
// behind (keep_stale: it stays, faulty); each member takes the role its
// own superblock records, and multipath numbers its paths in the order
// they joined. False when no member's superblock loads.
bool analyze_superblocks(array& a, const std::vector<device_superblock>& devices, bool keep_stale);

// What the driver does with a request: its answer, and what comes with it.
struct reply : answer {
    bool changed = false;  // next differs from the state the request met
    // The state after a request that changed it (its generation counts the
    // events); a request that changed nothing leaves the state it met, and
    // next is not made (a reading request costs no copy of the machine).
    state next;
    disk_info disk{};      // GET_DISK_INFO
    array_info array{};    // GET_ARRAY_INFO
    version_info version{};  // RAID_VERSION
};
// The state a request left: next when it changed the state, else the one it met.
inline const state& state_after(const state& met, const reply& r) { return r.changed ? r.next : met; }
// The bytes a successful request copies out (copies_of(...).out of them), or
// nullptr when it copies none.
const void* copied_out(const reply& r, unsigned long request);

// The errno of a request the md driver knows but the model cannot answer
// (starting, stopping or building an array, a bitmap file): no kernel answer
// of these requests is EOPNOTSUPP, so it stands out in the request log.
inline constexpr int not_simulated = EOPNOTSUPP;

// The driver's rules, as one function of the state (which holds the injected
// faults), the request and the caller's privilege (CAP_SYS_ADMIN). The checks
// come in the driver's order: a number it does not know, an injected fault,
// privilege, then the request itself, with an unreadable record (EFAULT) where
// md_ioctl copies it in. A record that cannot be copied out is the caller's to
// answer (EFAULT): requests that copy out change nothing. namer names the
// machine's block devices; what the driver reads of them comes with the
// request (superblocks_wanted).
reply handle_request(const state& s, const request& r, bool privileged, const device_namer& namer);

// What a read of a node with this device number gives under the injected
// read faults; an interrupted read uses one of its count up.
// unsaved: an interruption whose count could not be saved, so that the
// fault would never run out; the read fails instead of repeating it.
enum class read_outcome { data, no_data, interrupted, unsaved };
read_outcome read_fault_for(state& s, unsigned major, unsigned minor);

// Changes of the command line. who is a member's name or MAJOR:MINOR.
// force_fail is SET_DISK_FAULTY of that member, as handle_request answers it
// but without the privilege check and the injected faults (ENXIO: no such
// member; ENODEV: no such array, or an inactive one).
answer force_fail(state& s, int array_minor, const std::string& who);
// The others are not bound by the driver's rules. device describes the member
// when it is no longer one (removed), so that it can come back; a device that
// an array has already is refused (EEXIST).
answer restore_member(state& s, int array_minor, const std::string& who, const member* device);
answer force_remove(state& s, int array_minor, const std::string& who);
// Ends the recovery held on an array: its recovering members are in sync.
answer finish_recovery(state& s, int array_minor);

// The progress line of a recovery just begun on the array.
std::string recovery_line(const array& a);

}  // namespace mdsim
