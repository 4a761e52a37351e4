// SPDX-License-Identifier: GPL-2.0-or-later
// The reader's short ways (member entries read straight from the line buffer,
// the vector count of brackets) against its general ways: md/mdstat.cpp is
// compiled here a second time, in a namespace of its own and without the
// short ways, and both readers must make the same table of every input.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mdstat.h"
#include "pathnames.h"
#include "sim_machine.h"

// Every header of md/mdstat.cpp but its own inner one is included above, so
// that only the reader itself lands in the namespace.
#define MDSTAT_GENERAL_PATH_ONLY
namespace general_path {
#include "mdstat.cpp"
}  // namespace general_path
#undef MDSTAT_GENERAL_PATH_ONLY

namespace {

const std::string captures_dir = std::string(ZELMO_FIXTURES_DIR) + "/real-kernel";
const std::string corpus_dir = MDSTAT_CORPUS_DIR;

std::vector<std::string> files_in(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (e->d_type == DT_REG && name.ends_with(suffix)) paths.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A fixed generator, so that every run sees the same inputs.
class generator {
public:
    explicit generator(uint64_t seed) : state_(seed) {}
    uint32_t below(uint32_t bound) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>(state_ >> 16) % bound;
    }
    bool chance(uint32_t percent) { return below(100) < percent; }
    template <typename T, size_t n>
    const T& pick(const T (&items)[n]) {
        return items[below(n)];
    }

private:
    uint64_t state_;
};

// Names with a block node on the machine, with another kind of node, with
// none, and names that are odd as text.
const char* const member_names[] = {
    "loop0",  "loop1",   "loop7",    "loop31",     "loop127", "loop0p1", "md3",   "md127", "sda1",
    "sdb1",   "nvme0n1", "wide",     "tty1",       "somedir", "sdz9",    "dm-0",  "x",     "(F)",
    "a(F)b",  "LOOP0",   "loop0\\x", "loop0:0",    "[",       "]",       "[dev ", "md",    "loop1]",
    "loop2[", "dev",     "loop99]]", "e\xc3\xa9t", "-",       "_",       ":",     "\x01",  "F",
};

const char* const markers[] = {"", "", "", "", "(F)", "(S)", "(W)", "(R)", "(J)", "(F)(S)", "(W)(F)", "(F)x", "(f)",
                               "F", "(F", "(F))", "()", "[1]", "]", "(S)(R)"};

// Mostly words the reader takes, so that most lines reach their members.
const char* const disciplines[] = {"raid0",  "raid1",  "raid4",  "raid5", "linear", "multipath", "raid0", "raid1",
                                   "raid4",  "raid5",  "linear", "multipath", "raid1", "multipath", "raid6",
                                   "raid10", "RAID1", ""};

const char* const states[] = {"active", "active", "active", "active", "active", "active", "active", "active",
                              "inactive", "active (auto-read-only)", "active (read-only)", "activ", ""};

const char* const gaps[] = {" ", " ", " ", " ", "  ", "\t", " \t", "   \t  ", "\n", "\n      ", "\n\n"};

std::string digits(generator& g, uint32_t count, const char* alphabet) {
    std::string s;
    const size_t n = std::strlen(alphabet);
    for (uint32_t i = 0; i < count; ++i) s += alphabet[g.below(static_cast<uint32_t>(n))];
    return s;
}

std::string slot_text(generator& g) {
    switch (g.below(12)) {
    case 0: return "";
    case 1: return std::to_string(32 + g.below(100));
    case 2: return digits(g, 1 + g.below(25), "0123456789");  // past 32 bits too
    case 3: return digits(g, 1 + g.below(3), "0123456789abcdefABCDEF");
    case 4: return "0" + std::to_string(g.below(32));
    case 5: return std::to_string(g.below(32)) + "/" + std::to_string(g.below(32));
    case 6: return std::to_string(g.below(32)) + " ";
    default: return std::to_string(g.below(32));
    }
}

std::string device_numbers(generator& g) {
    const char* const hex = g.chance(50) ? "0123456789abcdef" : "0123456789ABCDEFabcdefxg";
    std::string major = digits(g, g.below(5), hex);
    std::string minor = digits(g, g.below(5), hex);
    const char* const between[] = {":", ":", ":", ";", "", "::"};
    const char* const after[] = {"]", "]", "]", "", "]]", ")"};
    const char* const openings[] = {"[dev ", "[dev ", "[dev ", "[dev  ", "[dev\t", "[dev", "[DEV ", "(dev "};
    return g.pick(openings) + major + g.pick(between) + minor + g.pick(after);
}

// Names of a good part of a piece; the machine has nodes of the first three.
const std::string long_names[] = {std::string(100, 'l'), std::string(150, 'm'), std::string(154, 'n')};

std::string long_name(generator& g) {
    if (g.chance(60)) return g.pick(long_names);
    return std::string(100 + g.below(80), static_cast<char>('a' + g.below(26)));
}

// An entry as the kernel writes it.
std::string usual_member(generator& g) {
    const char* const usual_names[] = {"loop0", "loop1", "loop7", "loop31", "loop127", "loop0p1", "md3", "sda1",
                                       "sdb1",  "nvme0n1", "wide", "tty1", "somedir", "sdz9", "dm-0"};
    const char* const usual_markers[] = {"", "", "", "(F)", "(F)", "(S)", "(W)", "(R)", "(J)"};
    std::string text;
    if (g.chance(40)) {
        const char* const hex = g.chance(50) ? "0123456789abcdef" : "0123456789ABCDEF";
        text = "[dev " + digits(g, 1 + g.below(4), hex) + ":" + digits(g, 1 + g.below(4), hex) + "]";
    } else {
        text = g.chance(3) ? long_name(g) : g.pick(usual_names);
    }
    const uint32_t slot = g.chance(90) ? g.below(32) : 32 + g.below(100);
    return text + "[" + (g.chance(5) ? "0" : "") + std::to_string(slot) + "]" + g.pick(usual_markers);
}

std::string member(generator& g) {
    if (g.chance(70)) return usual_member(g);
    std::string text;
    const uint32_t form = g.below(20);
    if (form < 7) {
        text = device_numbers(g);
    } else if (form < 8) {
        text = long_name(g);
    } else {
        text = g.pick(member_names);
    }
    // Mostly the usual shape; sometimes a bracket goes missing or doubles.
    switch (g.below(16)) {
    case 0: text += slot_text(g); break;
    case 1: text += "[" + slot_text(g); break;
    case 2: text += "[[" + slot_text(g) + "]"; break;
    case 3: text += slot_text(g) + "]"; break;
    default: text += "[" + slot_text(g) + "]"; break;
    }
    return text + g.pick(markers);
}

std::string array_line(generator& g) {
    std::string line;
    if (g.chance(10)) line += std::string(g.below(4), g.chance(50) ? ' ' : '\t');
    line += "md";
    switch (g.below(20)) {
    case 0: line += digits(g, 1 + g.below(4), "0123456789abcdefx"); break;
    case 1: line += std::to_string(256 + g.below(1000)); break;
    case 2: break;
    default: line += std::to_string(g.below(256)); break;
    }
    const char* const colons[] = {" : ", " : ", " : ", " ", "\t:\t", " :", " :: ", ":"};
    line += g.pick(colons);
    line += g.pick(states);
    line += " ";
    line += g.pick(disciplines);
    // Up to 45 entries: beyond the 32 slots, and lines of several pieces.
    const uint32_t count = g.chance(20) ? 20 + g.below(26) : g.below(8);
    for (uint32_t i = 0; i < count; ++i) {
        line += g.chance(85) ? " " : g.pick(gaps);
        line += member(g);
    }
    if (g.chance(10)) line += std::string(g.below(200), ' ');
    return line;
}

// A status file around a few array lines, as the kernel lays it out, with
// now and then an odd line between them.
std::string status_file(generator& g) {
    std::string text;
    if (g.chance(70)) text += "Personalities : [multipath] [raid1] [raid0] [linear] \n";
    const uint32_t arrays = 1 + g.below(3);
    for (uint32_t i = 0; i < arrays; ++i) {
        text += array_line(g) + "\n";
        if (g.chance(60)) text += "      15360 blocks super 1.2 [2/2] [UU]\n";
        if (g.chance(20)) text += "      bitmap: 0/1 pages [0KB], 65536KB chunk\n";
        if (g.chance(30)) text += "      \n";
        if (g.chance(10)) text += "\n";
        if (g.chance(10)) text += "Event: " + std::to_string(g.below(100000)) + "\n";
    }
    if (g.chance(70)) text += "unused devices: <none>\n";
    if (g.chance(10) && !text.empty()) text.pop_back();
    return text;
}

// The first difference of two tables, in words; empty when they are equal.
std::string difference(const md_status& a, const md_status& b) {
    if (a.events != b.events) return "events " + std::to_string(a.events) + " vs " + std::to_string(b.events);
    for (int32_t n = 0; n < md_array_count; ++n) {
        const md_array& x = a.arrays[n];
        const md_array& y = b.arrays[n];
        const std::string where = "array " + std::to_string(n) + " ";
        const struct {
            const char* name;
            int32_t md_array::*field;
        } fields[] = {{"number", &md_array::number}, {"active", &md_array::active}, {"level", &md_array::level},
                      {"disks", &md_array::disks},   {"failed", &md_array::failed}};
        for (const auto& f : fields)
            if (x.*f.field != y.*f.field)
                return where + f.name + " " + std::to_string(x.*f.field) + " vs " + std::to_string(y.*f.field);
        for (int32_t s = 0; s < md_disk_count; ++s) {
            const md_disk& d = x.disk[s];
            const md_disk& e = y.disk[s];
            const auto text = [](const md_disk& k) {
                return "order " + std::to_string(k.order) + " state " + std::to_string(k.state) + " device " +
                       std::to_string(k.major) + ":" + std::to_string(k.minor);
            };
            if (std::memcmp(&d, &e, sizeof d) != 0)
                return where + "slot " + std::to_string(s) + ": " + text(d) + " vs " + text(e);
        }
    }
    return "";
}

struct comparison {
    int32_t inputs = 0;
    int32_t with_members = 0;  // inputs whose table records a member
    int32_t differing = 0;
    std::string first;  // the first differing input and how it differs
};

class general_path_reader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = std::make_unique<sim_machine>();
        // The captures' nodes, and nodes that are no block device or whose
        // numbers do not fit the 8-bit split.
        const std::string devices = read_file(captures_dir + "/devices");
        std::string nodes;
        for (size_t at = 0; at < devices.size();) {
            const size_t end = std::min(devices.find('\n', at), devices.size());
            if (end > at) nodes += "node /dev/" + devices.substr(at, end - at) + "\n";
            at = end + 1;
        }
        nodes += "node /dev/sda1 8 1\nnode /dev/sdb1 8 17\nnode /dev/nvme0n1 259 0\nnode /dev/wide 4095 1048575\n"
                 "node /dev/tty1 4 1 char\ndir /dev/somedir\n";
        for (const std::string& name : long_names)
            nodes += "node /dev/" + name + " 8 " + std::to_string(name.size()) + "\n";
        machine_->create(nodes);
        machine_->enter();
    }
    static void TearDownTestSuite() {
        sim_machine::leave();
        machine_.reset();
    }

    static void compare(const std::string& input, const std::string& name, comparison& result) {
        // Names that climb out of the machine's /dev are left out.
        if (input.find("../") != std::string::npos) return;
        machine_->set_mdstat(input);
        static md_status usual;
        static md_status general;
        ASSERT_EQ(mdstat_open(0), 0);
        mdstat_read(&usual);
        mdstat_close();
        ASSERT_EQ(general_path::mdstat_open(0), 0);
        general_path::mdstat_read(&general);
        general_path::mdstat_close();
        ++result.inputs;
        for (const md_array& a : usual.arrays)
            if (a.disks > 0) {
                ++result.with_members;
                break;
            }
        const std::string how = difference(usual, general);
        if (how.empty()) return;
        if (result.differing++ == 0) result.first = name + ": " + how + "\n" + input.substr(0, 2000);
    }

    static inline std::unique_ptr<sim_machine> machine_;
};

// Messages of unknown disciplines come from both readers; they are not what
// is compared here, and go to a file of the machine's directory.
class quiet_stderr {
public:
    explicit quiet_stderr(const sim_machine& machine) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int file = open((machine / "messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~quiet_stderr() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    quiet_stderr(const quiet_stderr&) = delete;
    quiet_stderr& operator=(const quiet_stderr&) = delete;

private:
    int saved_;
};

void expect_same(const comparison& r) {
    EXPECT_EQ(r.differing, 0) << r.differing << " of " << r.inputs
                              << " inputs differ (the usual reader vs the general ways alone); the first:\n"
                              << r.first;
}

TEST_F(general_path_reader, SameTableOfGeneratedStatusFiles) {
    comparison result;
    {
        quiet_stderr quiet(*machine_);
        generator g(0x5eed'2026'0001);
        for (int32_t i = 0; i < 6000 && !HasFatalFailure(); ++i)
            compare(status_file(g), "generated input " + std::to_string(i), result);
    }
    expect_same(result);
    EXPECT_EQ(result.inputs, 6000);
    // Most inputs must reach the member list, or the comparison says little.
    EXPECT_GE(result.with_members, result.inputs / 2);
}

TEST_F(general_path_reader, SameTableOfTheFuzzCorpus) {
    const std::vector<std::string> files = files_in(corpus_dir, "");
    comparison result;
    {
        quiet_stderr quiet(*machine_);
        for (const std::string& file : files) compare(read_file(file), file, result);
    }
    expect_same(result);
    EXPECT_GE(result.inputs, 100);
}

TEST_F(general_path_reader, SameTableOfTheCaptures) {
    const std::vector<std::string> files = files_in(captures_dir, ".mdstat");
    comparison result;
    {
        quiet_stderr quiet(*machine_);
        for (const std::string& file : files) compare(read_file(file), file, result);
    }
    expect_same(result);
    EXPECT_GE(result.inputs, 40);
    EXPECT_GE(result.with_members, result.inputs / 2);
}

}  // namespace
