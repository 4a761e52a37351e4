// SPDX-License-Identifier: GPL-2.0-or-later
// The records of the simulated md driver: arrays and their members, the
// injected faults, and a scenario (the driver's state with the files of the
// machine). Plain data, and the limits every part of the model checks.
#pragma once

#include <cstdint>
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

// Limits of the kernel for an array of this metadata: descriptor numbers are
// below max_descriptors, slots at most max_slots.
int max_descriptors(const array& a);

// The kernel's decoding of a device number passed by value.
inline unsigned decode_major(uint64_t dev) { return static_cast<unsigned>((dev & 0xfff00) >> 8); }
inline unsigned decode_minor(uint64_t dev) { return static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00)); }

// errno names (EIO) and numbers.
std::optional<int> errno_from_name(std::string_view name);
std::string errno_name(int error);

}  // namespace mdsim
