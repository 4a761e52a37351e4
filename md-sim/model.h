// SPDX-License-Identifier: GPL-2.0-or-later
// Plain model of the md driver: arrays and their members, the text of
// /proc/mdstat, the control requests, and the scenario text that describes
// (and stores) all of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mdsim {

struct member {
    std::string name;  // as the kernel shows it: loop0, sdb1, md31
    unsigned major = 0;
    unsigned minor = 0;
    int desc = 0;       // descriptor number, the bracketed number of the status line
    int role = -1;      // slot in the array (raid_disk); -1 for spares and faulty members
    bool faulty = false;
    bool write_mostly = false;
    bool journal = false;
    bool replacement = false;
    bool recovering = false;  // holds its slot while the recovery onto it runs

    bool in_sync() const { return !faulty && role >= 0 && !journal && !replacement && !recovering; }
};

struct array {
    int number = 0;
    std::string personality;    // raid0, raid1, raid4, raid5, raid6, raid10, linear, multipath or any word
    std::string metadata = "1.2";  // 0.90, 1.0, 1.1, 1.2 or non-persistent
    uint64_t blocks = 1024;
    int raid_disks = 0;
    bool inactive = false;
    std::string read_only;      // "", "auto" or "yes"
    std::optional<std::string> bitmap;  // the text after "bitmap: "
    std::optional<std::string> detail;  // replaces the personality's own text on the blocks line
    std::string progress;       // a progress line, without its six leading blanks
    int chunk = -1;             // KiB; -1: the personality's default
    int algorithm = 2;
    std::string layout = "2 near-copies";
    bool broken = false;        // a failure the array could not take was reported: every later one is refused
    bool recovery_held = false; // a recovery onto a member runs until finished by hand, as on a real machine
    std::vector<member> members;  // in the order they joined; /proc/mdstat lists the newest first

    bool persistent_090() const { return metadata == "0.90"; }
};

// A control request that is made to fail.
struct request_fault {
    std::string request;  // GET_DISK_INFO, SET_DISK_FAULTY, ...
    int error = 0;
    bool always = false;  // otherwise only the next one
};
// Reads of the nodes of one device number.
struct read_fault_rule {
    unsigned major = 0;
    unsigned minor = 0;
    bool no_data = false;  // every read gives 0 bytes
    int interrupts = 0;    // otherwise: this many reads fail with EINTR first
};

struct state {
    uint64_t generation = 1;  // grows with every change of array state
    std::vector<std::string> personalities = {"multipath", "linear", "raid0",  "raid1",
                                              "raid10",    "raid6",  "raid5", "raid4"};
    std::vector<array> arrays;  // in creation order; /proc/mdstat lists the newest first
    std::vector<request_fault> request_faults;
    std::vector<read_fault_rule> read_faults;
    bool mdstat_unreadable = false;

    array* find(int number);
    const array* find(int number) const;
};

// What a scenario asks for besides the driver's state: files of the machine.
struct node_decl {
    std::string path;
    char type = 'b';
    unsigned major = 0;
    unsigned minor = 0;
};
struct scenario {
    state driver;
    std::vector<std::string> dirs;
    std::vector<node_decl> nodes;
};

// Parses scenario text; on failure returns nothing and sets error to
// "FILE:LINE: message".
std::optional<scenario> parse_scenario(std::string_view text, const std::string& file, std::string& error);

// The state in scenario syntax, as kept in the machine's state file.
std::string format_state(const state& s);
// A whole scenario (directories, nodes and the driver's state) as text that
// parse_scenario reads back to the same scenario.
std::string format_scenario(const scenario& sc);

// Limits of the kernel for an array of this metadata: descriptor numbers are
// below max_descriptors, slots at most max_slots.
int max_descriptors(const array& a);

// The text of /proc/mdstat, in the kernel's layout.
std::string render_mdstat(const state& s);

// Request numbers and the driver's record types.
inline constexpr unsigned long raid_version_request = 0x800c0910;
inline constexpr unsigned long get_array_info_request = 0x80480911;
inline constexpr unsigned long get_disk_info_request = 0x80140912;
inline constexpr unsigned long hot_remove_disk_request = 0x922;
inline constexpr unsigned long hot_add_disk_request = 0x928;
inline constexpr unsigned long set_disk_faulty_request = 0x929;

// The request's name; empty for numbers the md driver does not know.
std::string request_name(unsigned long request);
// True for requests that the md driver knows (others fail with ENOTTY).
bool md_request_known(unsigned long request);
// The three requests open to every process.
bool reading_request(unsigned long request);

struct disk_info {
    int number, major, minor, raid_disk, state;
};
struct array_info {
    int major_version, minor_version, patch_version, ctime, level, size, nr_disks, raid_disks, md_minor,
        not_persistent, utime, state, active_disks, working_disks, failed_disks, spare_disks, layout, chunk_size;
};
struct version_info {
    int major, minor, patchlevel;
};

// The disk-info state bits.
inline constexpr int disk_faulty = 1 << 0;
inline constexpr int disk_active = 1 << 1;
inline constexpr int disk_sync = 1 << 2;
inline constexpr int disk_removed = 1 << 3;
inline constexpr int disk_write_mostly = 1 << 9;
inline constexpr int disk_journal = 1 << 18;

// The result of a change: 0, or -1 with an errno value.
struct answer {
    int result = 0;
    int error = 0;
    bool changed = false;  // an md event: readers of the status file are signalled
};

// Looks up the name of a block device by its number, for members added later.
using device_namer = std::function<std::optional<std::string>(unsigned major, unsigned minor)>;

// A control request on the array node of minor number `array`.
struct request {
    unsigned long number = 0;  // the request number as passed to ioctl
    int array = 0;
    uint64_t value = 0;        // by-value requests: the device number in the kernel's encoding
    int disk_number = 0;       // GET_DISK_INFO: the descriptor number asked for
};

// What the driver does with a request.
struct reply {
    int result = 0;        // 0 or -1
    int error = 0;         // errno when result is -1
    bool event = false;    // an md event: readers of the status file are signalled
    bool changed = false;  // next differs from the state the request met
    state next;            // the state after the request (its generation counts the events)
    disk_info disk{};      // GET_DISK_INFO
    array_info array{};    // GET_ARRAY_INFO
    version_info version{};  // RAID_VERSION
};

// The driver's rules, as one function of the state (which holds the injected
// faults), the request and the caller's privilege (CAP_SYS_ADMIN). The checks
// come in the driver's order: a number it does not know, an injected fault,
// privilege, then the request itself. namer names the machine's block devices.
reply handle_request(const state& s, const request& r, bool privileged, const device_namer& namer);

// What a read of a node with this device number gives under the injected
// read faults; an interrupted read uses one of its count up.
enum class read_outcome { data, no_data, interrupted };
read_outcome read_node(state& s, unsigned major, unsigned minor);

// Changes of the command line, not bound by the driver's rules.
answer force_fail(state& s, int array_minor, const std::string& who);
// who is a member's name or MAJOR:MINOR; device describes it when it is no
// longer a member (removed), so that it can come back.
answer restore_member(state& s, int array_minor, const std::string& who, const member* device);
answer force_remove(state& s, int array_minor, const std::string& who);
// Ends the recovery held on an array: its recovering members are in sync.
answer finish_recovery(state& s, int array_minor);

// The kernel's decoding of a device number passed by value.
inline unsigned decode_major(uint64_t dev) { return static_cast<unsigned>((dev & 0xfff00) >> 8); }
inline unsigned decode_minor(uint64_t dev) { return static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00)); }

// errno names (EIO) and numbers.
std::optional<int> errno_from_name(std::string_view name);
std::string errno_name(int error);

}  // namespace mdsim
