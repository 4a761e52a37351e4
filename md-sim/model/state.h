// SPDX-License-Identifier: GPL-2.0-or-later
// The model's data: the simulated md driver's state (arrays and their
// members, the injected faults), a device's identity, and a scenario (the
// driver's state with the files of the machine). Plain data, and the limits
// every part of the model checks. Calls only the standard library and
// md_abi.h.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/md_abi.h"

namespace mdsim {

// The personalities the model knows; any other word is kept as it is.
enum class personality_kind : uint8_t { raid0, raid1, raid4, raid5, raid6, raid10, linear, multipath, other };

// What a personality's error handler does with SET_DISK_FAULTY.
enum class failure_rule : uint8_t {
    fails_member,       // the member fails, whatever is left
    fails_array,        // raid0, linear: the array is failed instead (raid0_error, md_error)
    keeps_last_path,    // multipath: the only path left stays active
    keeps_last_mirror,  // raid1: the last in-sync member stays, the array is broken (raid1_error)
    keeps_a_copy,       // raid10: each copy group keeps a member, or the array is broken (raid10_error)
    parity,             // raid4/5/6: the member fails; beyond parity_disks failures the array is broken
};

struct personality_traits {
    std::string_view name;
    int level;               // GET_ARRAY_INFO's level (md_u.h LEVEL_*)
    bool shows_slots;        // "[2/1] [_U]" on the blocks line
    bool takes_spares;       // rebuilds onto spares (hot_add_disk and a sync thread, or multipath's at once)
    bool takes_added;        // HOT_ADD_DISK may add to it (linear keeps what it is given a spare)
    int default_chunk;       // KiB (linear: its rounding); -1: no chunk
    int parity_disks;        // raid4/5/6: members' worth of parity
    failure_rule on_failure;
};

// In the order of personality_kind.
inline constexpr personality_traits personality_table[] = {
    {"raid0", 0, false, false, false, 512, 0, failure_rule::fails_array},
    {"raid1", 1, true, true, true, -1, 0, failure_rule::keeps_last_mirror},
    {"raid4", 4, true, true, true, 512, 1, failure_rule::parity},
    {"raid5", 5, true, true, true, 512, 1, failure_rule::parity},
    {"raid6", 6, true, true, true, 512, 2, failure_rule::parity},
    {"raid10", 10, true, true, true, 512, 0, failure_rule::keeps_a_copy},
    {"linear", -1, false, false, true, 0, 0, failure_rule::fails_array},
    {"multipath", -4, true, true, true, -1, 0, failure_rule::keeps_last_path},
    {"", -1000000, false, false, false, -1, 0, failure_rule::fails_member},
};
constexpr const personality_traits& traits(personality_kind p) { return personality_table[static_cast<size_t>(p)]; }
static_assert(std::size(personality_table) == static_cast<size_t>(personality_kind::other) + 1 &&
              traits(personality_kind::raid10).name == "raid10" && traits(personality_kind::multipath).name == "multipath");

enum class metadata_version : uint8_t { v0_90, v1_0, v1_1, v1_2, non_persistent };
// In the order of metadata_version: the scenario's words, and the status file's.
inline constexpr std::string_view metadata_names[] = {"0.90", "1.0", "1.1", "1.2", "non-persistent"};
constexpr std::string_view metadata_name(metadata_version v) { return metadata_names[static_cast<size_t>(v)]; }
std::optional<metadata_version> metadata_from_name(std::string_view name);

enum class read_only_mode : uint8_t { writable, auto_read_only, read_only };
// In the order of read_only_mode: the scenario's words (readonly=).
inline constexpr std::string_view read_only_names[] = {"", "auto", "yes"};
constexpr std::string_view read_only_name(read_only_mode m) { return read_only_names[static_cast<size_t>(m)]; }
std::optional<read_only_mode> read_only_from_name(std::string_view name);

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
    std::array<uint8_t, 16> uuid{};  // 1.x: its device's UUID; all zero: one derived from the array's
    int number = -1;  // 1.x: dev_number in its superblock; -1: its descriptor number (multipath: its place in the list)
    // The event count of its superblock where the driver no longer writes it
    // (a multipath path: md.c:md_update_sb writes one); none: the array's.
    std::optional<uint64_t> events = std::nullopt;

    bool in_sync() const { return !faulty && role >= 0 && !journal && !replacement && !recovering; }
    bool operator==(const member&) const = default;
};

struct array {
    int number = 0;
    personality_kind personality = personality_kind::other;
    std::string other_personality;  // the word of a personality the model does not know
    metadata_version metadata = metadata_version::v1_2;
    uint64_t blocks = 1024;
    int raid_disks = 0;
    bool inactive = false;
    read_only_mode read_only = read_only_mode::writable;
    std::optional<std::string> bitmap;  // the text after "bitmap: "
    std::optional<std::string> detail;  // replaces the personality's own text on the blocks line
    std::string progress;       // a progress line, without its six leading blanks
    int chunk = -1;             // KiB; -1: the personality's default
    int algorithm = 2;
    std::string layout = "2 near-copies";
    bool broken = false;        // a failure the array could not take was reported: every later one is refused
    bool recovery_held = false; // a recovery onto a member runs until finished by hand, as on a real machine
    std::vector<member> members;  // in the order they joined; /proc/mdstat lists the newest first
    // What its superblocks say of it: the scenario's, or derived from the
    // scenario (derive_identity) so that one scenario makes one machine.
    std::array<uint8_t, 16> uuid{};  // in mdadm's order
    std::string name;                // 1.x set_name
    uint64_t ctime = 0;              // seconds
    uint64_t events = 0;             // the superblocks' event count

    bool persistent_090() const { return metadata == metadata_version::v0_90; }
    const personality_traits& traits() const { return mdsim::traits(personality); }
    bool operator==(const array&) const = default;
};

// An array set up without devices and not yet run (SET_ARRAY_INFO without
// slots, a name written to new_array): inactive, of no size, and read with
// 0.90 superblocks until told otherwise.
array array_without_devices(int number);

// The personality's word, as the status file shows it.
std::string_view personality_name(const array& a);
// Sets the personality from its word; a word the model does not know is
// kept, but no_personality, which stands for none at all.
void set_personality(array& a, std::string_view word);
// The scenario's word for an array that has no personality and knows of
// none (set up without devices, not yet run).
inline constexpr std::string_view no_personality = "none";

// A control request that is made to fail.
struct request_fault {
    unsigned long request = 0;  // its number: get_disk_info_request, set_disk_faulty_request, ...
    int error = 0;
    bool always = false;  // otherwise only the next one
    bool operator==(const request_fault&) const = default;
};
// Reads of the nodes of one device number.
struct read_fault_rule {
    unsigned major = 0;
    unsigned minor = 0;
    bool no_data = false;  // every read gives 0 bytes
    int interrupts = 0;    // otherwise: this many reads fail with EINTR first
    bool operator==(const read_fault_rule&) const = default;
};

// What a device does over time, named by the user (device_behaviours.h).
enum class behaviour_kind : uint8_t { dead, flapping, slow, fail_after };
struct device_behaviour {
    unsigned major = 0;
    unsigned minor = 0;
    behaviour_kind kind = behaviour_kind::dead;
    // flapping: the period, slow: the delay (milliseconds); fail_after: the count.
    uint64_t amount = 0;
    // flapping: when it fails again (milliseconds since the epoch); none
    // while it is in no array.
    std::optional<uint64_t> due = std::nullopt;
    uint64_t done = 0;  // fail_after: its reads and writes so far
    bool operator==(const device_behaviour&) const = default;
};

struct state {
    uint64_t generation = 1;  // grows with every change of array state
    // The machine's clock runs this far ahead of the wall clock
    // (milliseconds, mdsim advance; machine_clock.h).
    uint64_t clock_ahead_ms = 0;
    std::vector<std::string> personalities = {"multipath", "linear", "raid0",  "raid1",
                                              "raid10",    "raid6",  "raid5", "raid4"};
    std::vector<array> arrays;  // in creation order; /proc/mdstat lists the newest first
    // Arrays stopped (STOP_ARRAY) whose members' devices still hold the
    // superblocks they last had: no array of the driver, but what assembling
    // finds on the devices. A device that joins an array leaves them.
    std::vector<array> stopped;
    std::vector<request_fault> request_faults;
    std::vector<read_fault_rule> read_faults;
    bool mdstat_unreadable = false;
    std::vector<device_behaviour> behaviours;  // one a device at most

    array* find(int number);
    const array* find(int number) const;
    bool operator==(const state&) const = default;
};

// A device of the machine: its type and number.
struct device_id {
    char type = 'b';  // 'b' block device, 'c' character device
    unsigned major = 0;
    unsigned minor = 0;
};

// What a scenario asks for besides the driver's state: files of the machine.
struct node_decl {
    std::string path;
    char type = 'b';
    unsigned major = 0;
    unsigned minor = 0;
    bool operator==(const node_decl&) const = default;
};
// A device whose size the scenario gives (a device line, or a member's
// size option); every other device gets the size the machine gives it.
struct device_decl {
    char type = 'b';
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t size = 0;  // bytes, a multiple of the 512-byte sector
    bool operator==(const device_decl&) const = default;
};
struct scenario {
    state driver;
    std::vector<std::string> dirs;
    std::vector<node_decl> nodes;
    std::vector<device_decl> devices;
    bool operator==(const scenario&) const = default;
};

// A device's size as a scenario writes it: bytes, or with K, M, G or T for
// that power of 1024; a multiple of 512 bytes, below 2^63.
bool parse_device_size(std::string_view text, uint64_t& bytes);

// Limits of the kernel for an array of this metadata: descriptor numbers and
// slots are below max_descriptors.
int max_descriptors(const array& a);

// An array is the minor number of its node of the md major.
inline constexpr int max_array_number = static_cast<int>(max_minor);

// Decimal digits alone (no sign, no blank) whose value fits.
template <typename Int>
bool parse_decimal(std::string_view text, Int& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}
// An array's name, mdN.
bool parse_array_name(std::string_view text, int& number);
// MAJOR:MINOR within the kernel's limits.
bool parse_device_number(std::string_view text, unsigned& major, unsigned& minor);

// The kernel's decoding of a device number passed by value.
inline unsigned decode_major(uint64_t dev) { return static_cast<unsigned>((dev & 0xfff00) >> 8); }
inline unsigned decode_minor(uint64_t dev) { return static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00)); }

// errno names (EIO) and numbers.
std::optional<int> errno_from_name(std::string_view name);
std::string errno_name(int error);

}  // namespace mdsim
