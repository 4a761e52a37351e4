// SPDX-License-Identifier: GPL-2.0-or-later
// The md tree of sysfs, /proc/partitions and /proc/diskstats as the model
// renders them, against what the real kernel showed for the same machine
// (sysfs-captures/: the recorded scenario and the capture of each snapshot),
// and the writes that clients make to attributes.
#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <sstream>

#include <regex>

#include <gtest/gtest.h>

#include "emulation/routing.h"
#include "machine/routes.h"
#include "model/driver_rules.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "model/sysfs_text.h"
#include "run_program.h"

namespace {

// The build passes the directory in as a string literal. The slash added here lets the tests
// append a file name directly.
const std::string captures = std::string(MDSIM_SYSFS_CAPTURES) + "/";

using entry = mdsim::sysfs_entry;

// A text that does not parse is a non-fatal failure, and the caller goes on with an empty state.
// Later mismatches in the same test are then only consequences of the parse error reported first.
mdsim::state parse(const std::string& text) {
    std::string error;
    const auto sc = mdsim::parse_scenario(text, "s.scn", error);
    EXPECT_TRUE(sc) << error;
    return sc ? sc->driver : mdsim::state{};
}

// The entries are copied, so the map stays valid when the vector was a temporary, as it is for the
// callers here. Should a path occur twice, the later entry wins.
std::map<std::string, entry> by_path(const std::vector<entry>& tree) {
    std::map<std::string, entry> out;
    for (const auto& e : tree) out[e.path] = e;
    return out;
}

// The lexical clean-up of a joined path.
std::string clean(const std::string& path) {
    // The stack of components kept so far. For "/a/b/../c" it holds a, then a b, then a again
    // after "..", then a c, which gives "/a/c".
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root has nothing to pop and stays at the root, as in a real path
            // lookup.
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The entry a path names, following the tree's links as the kernel would;
// nullptr when there is none.
const entry* resolve(const std::map<std::string, entry>& tree, const std::string& path, int depth = 0) {
    // Links that lead back to themselves would recurse without end. The depth counts links nested
    // in each other's targets, not all links of a path: two links met one after the other in the
    // loop both start from the same depth.
    if (depth > 8) return nullptr;
    // The real path walked so far. It has no link in it, because each link met is replaced by the
    // path of its target before the next component is added.
    std::string done;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty()) continue;
        done += "/" + part;
        const auto it = tree.find(done);
        // Each leading part of the path has to be an entry of its own, so a tree that renders a
        // file but not its directories does not resolve.
        if (it == tree.end()) return nullptr;
        if (it->second.what == entry::type::link) {
            // A link's text is relative to the directory that holds the link. With "../../md0" in
            // /sys/devices/virtual/block/sdb1/holders, the join and clean-up drop holders and sdb1
            // and give /sys/devices/virtual/block/md0.
            const std::string parent = done.substr(0, done.rfind('/'));
            const entry* target = resolve(tree, clean(parent + "/" + it->second.text), depth + 1);
            if (target == nullptr) return nullptr;
            // This also happens for the last component, so the result is never a link itself. A
            // caller that wants to see a link has to look it up in the map by its real path.
            done = target->path;
        }
    }
    // The pointer returned points into the map, which therefore has to outlive it.
    const auto it = tree.find(done);
    return it == tree.end() ? nullptr : &it->second;
}

// Each name is followed by a space, the last one too, and the captured listings are compared in
// that same form. An empty directory gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + " ";
    return out;
}

// The rendered line of an md device in the text, by its name.
std::string line_of(const std::string& text, const std::string& name) {
    // The space before the name keeps md1 from matching the line of md11. The name may end its
    // line, as in /proc/partitions, or have fields after it, as in /proc/diskstats.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.ends_with(" " + name) || line.find(" " + name + " ") != std::string::npos) return line;
    // This text equals no captured line, so a missing device fails the comparison and the failure
    // names it.
    return "(no line for " + name + ")";
}

// The name leads to two files: NAME.scn is the scenario to render, and NAME.sysfs holds the lines
// that the rendering has to match.
struct capture_case {
    const char* name;  // CASE.SNAPSHOT in sysfs-captures/
};

// What the model cannot know and the kernel shows: a data offset that mdadm
// chose for an array assembled from one member, and the I/O counters.
bool beyond_model(const std::string& path) { return path == "/sys/block/md11/md/dev-loop0/offset"; }

class sysfs_capture : public testing::TestWithParam<capture_case> {};

// Each line of the capture is one check, and its form selects the branch. The prefixed forms are
// tried first, then "PATH->TARGET", then "PATH!" for a path that must not exist; whatever remains
// is "PATH=VALUE". The order matters, because the last branch takes any line that the others
// leave.
TEST_P(sysfs_capture, renders_what_the_kernel_showed) {
    const std::string name = GetParam().name;
    const mdsim::state s = parse(read_file(captures + name + ".scn"));
    const auto tree = by_path(mdsim::render_sysfs(s));
    const std::string partitions = mdsim::render_partitions(s);
    const std::string diskstats = mdsim::render_diskstats(s);
    std::istringstream in(read_file(captures + name + ".sysfs"));
    int compared = 0;
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(name + ": " + line);
        ++compared;
        if (line.starts_with("ls ")) {
            // The colon is searched together with its space, so that a colon inside a device
            // number such as 9:0 does not end the directory's path.
            const size_t colon = line.find(": ");
            const std::string dir = line.substr(3, colon - 3);
            const entry* e = resolve(tree, dir);
            // The check is fatal because the entry is dereferenced next. It leaves the whole test,
            // so the remaining lines of this capture are not compared.
            ASSERT_NE(e, nullptr);
            // The listing is asked for by the resolved path, since the captured one may run
            // through a link such as /sys/block/mdN. The names are joined in the order listed, so
            // a wrong order fails as well as a wrong name.
            EXPECT_EQ(joined(mdsim::sysfs_listing(mdsim::render_sysfs(s), e->path)), line.substr(colon + 2));
        } else if (line.starts_with("partitions-head:")) {
            // The 16 characters dropped are the prefix with its colon. The newline makes the match
            // reach the end of the rendered line.
            EXPECT_NE(partitions.find(line.substr(16) + "\n"), std::string::npos);
        } else if (line.starts_with("partitions:")) {
            const std::string md = line.substr(line.rfind(' ') + 1);
            // What follows the 11 characters of the prefix is compared whole, so the padding of
            // the columns counts too.
            EXPECT_EQ(line_of(partitions, md), line.substr(11));
        } else if (line.starts_with("diskstats:")) {
            // The counters are the kernel's I/O, which is not simulated:
            // device number, name and the number of fields.
            std::istringstream real(line.substr(10)), rendered;
            std::vector<std::string> want, got;
            for (std::string w; real >> w;) want.push_back(w);
            // The name is the third field. With fewer fields at() throws, which fails the test
            // instead of reading past the end.
            rendered.str(line_of(diskstats, want.at(2)));
            for (std::string w; rendered >> w;) got.push_back(w);
            // Fatal, because the loop below indexes both vectors. There are at least three fields,
            // as at(2) has succeeded.
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]);
            // Splitting into words lost the padding, so the columns of the two numbers are
            // compared as text: 4 characters for the major, 8 for the minor and the space before
            // the name make 13.
            EXPECT_EQ(line_of(diskstats, want[2]).substr(0, 13), line.substr(10, 13));
        } else if (const size_t arrow = line.find("->"); arrow != std::string::npos) {
            const std::string path = line.substr(0, arrow);
            const auto it = tree.find(clean(path));
            // The link itself may lie behind another link (/sys/block/mdN/md/rd0).
            const std::string parent = path.substr(0, path.rfind('/'));
            // Only the parent is resolved, since resolving the full path would follow the link and
            // return its target. For /sys/block/md0/md/rd0 the real directory of md is found first
            // and "/rd0" is appended to its path.
            const entry* dir = resolve(tree, parent);
            ASSERT_NE(dir, nullptr);
            const auto link = tree.find(dir->path + path.substr(path.rfind('/')));
            ASSERT_NE(link, tree.end());
            (void)it;
            EXPECT_EQ(link->second.what, entry::type::link);
            EXPECT_EQ(link->second.text, line.substr(arrow + 2));
        } else if (line.ends_with("!")) {
            // A link whose target is missing also resolves to nullptr and so counts as absent.
            EXPECT_EQ(resolve(tree, line.substr(0, line.size() - 1)), nullptr);
        } else {
            // The first equals sign splits the line, so the value may contain more of them, as the
            // KEY=VALUE pairs of an uevent file do.
            const size_t equals = line.find('=');
            const std::string path = line.substr(0, equals);
            // The line was counted before this point, so skipped lines still add to the total
            // checked at the end.
            if (beyond_model(path)) continue;
            const entry* e = resolve(tree, path);
            ASSERT_NE(e, nullptr);
            // Links have been followed already, so what this rules out is a directory.
            EXPECT_EQ(e->what, entry::type::file);
            if (path.ends_with("/uevent")) {
                // Captured with its lines joined; DISKSEQ counts the disks made since boot.
                std::string joined_lines = e->text;
                for (char& c : joined_lines)
                    if (c == '\n') c = ' ';
                const std::string want = line.substr(equals + 1);
                // Both sides are cut where DISKSEQ= begins. When it is in neither, find gives npos
                // and the whole texts are compared.
                EXPECT_EQ(joined_lines.substr(0, joined_lines.find("DISKSEQ=")), want.substr(0, want.find("DISKSEQ=")));
            } else {
                // getline took the newline off the captured line, so it is put back: the rendered
                // file has to end with exactly one.
                EXPECT_EQ(e->text, line.substr(equals + 1) + "\n");
            }
        }
    }
    // With an empty capture the loop would run no check at all and the test would pass, so a
    // minimum number of lines is demanded.
    EXPECT_GT(compared, 10);
}

// The function at the end turns each name into one that gtest accepts, where '-' and '.' are not
// allowed: raid1-bitmap.two becomes raid1_bitmap_two. Names must still differ after the
// replacement.
INSTANTIATE_TEST_SUITE_P(
    captures, sysfs_capture,
    testing::Values(capture_case{.name = "raid1-members.failed-spare-write-mostly"},
                    capture_case{.name = "raid0-linear-raid5-raid10.four"},
                    capture_case{.name = "multipath-090.end"},
                    capture_case{.name = "multipath-12.created"}, capture_case{.name = "inactive.one-of-three"},
                    capture_case{.name = "read-only.read-only-and-auto"}, capture_case{.name = "resync.running"},
                    capture_case{.name = "raid1-bitmap.two"}, capture_case{.name = "raid1-090.created"},
                    capture_case{.name = "control.failed-16"}, capture_case{.name = "control.failed-19"}),
    [](const testing::TestParamInfo<capture_case>& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (c == '-' || c == '.') c = '_';
        return n;
    });

TEST(sysfs_text, partitions_has_the_kernels_head_and_no_inactive_array) {
    // One active and one inactive array, so the two renderings differ: md11 is left out of the
    // partitions but has its line in diskstats.
    const mdsim::state s = parse("array md3 raid1 blocks=3072 disks=1\nmember loop0 dev=7:0 role=0\n"
                                 "array md11 none blocks=2048 disks=0 inactive\nmember loop1 dev=7:1 desc=0 spare\n");
    EXPECT_EQ(mdsim::render_partitions(s), "major minor  #blocks  name\n\n   9        3       3072 md3\n");
    EXPECT_EQ(mdsim::render_diskstats(s), "   9       3 md3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                          "   9      11 md11 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
}

// The dev-* entries of an array's md directory in the order mdadm --detail
// --export listed its members on the guest's kernel (readdir of kernfs).
TEST(sysfs_text, kernfs_lists_a_directory_in_the_order_of_the_guests_captures) {
    const std::vector<std::string> captured[] = {
        {"loop2", "loop0", "loop1"},
        {"loop0", "loop120", "loop1"},
        {"loop9", "loop7", "loop10", "loop8"},
        {"loop18", "loop4",  "loop26", "loop16", "loop2",  "loop24", "loop14", "loop0",  "loop22", "loop9",
         "loop12", "loop20", "loop7",  "loop10", "loop29", "loop19", "loop5",  "loop27", "loop17", "loop3",
         "loop25", "loop15", "loop1",  "loop23", "loop13", "loop21", "loop8",  "loop11", "loop6",  "loop28"},
    };
    for (const auto& order : captured) {
        std::vector<std::string> names;
        // The prefix is part of the name that is hashed, so it has to be there before sorting; the
        // bare loop names would sort differently.
        for (const auto& n : order) names.push_back("dev-" + n);
        std::vector<std::string> listed = names;
        // Sorting alphabetically first takes the captured order out of the input, so the expected
        // order can only come from the comparison under test.
        std::sort(listed.begin(), listed.end());
        std::sort(listed.begin(), listed.end(), mdsim::kernfs_listed_before);
        EXPECT_EQ(listed, names);
    }
    // The dots come first; the hash is 31 bits, clear of the dots' and the end's positions.
    std::vector<std::string> dots = {"dev-loop0", "..", "level", "."};
    std::sort(dots.begin(), dots.end(), mdsim::kernfs_listed_before);
    EXPECT_EQ(dots[0], ".");
    EXPECT_EQ(dots[1], "..");
    for (const char* n : {"", "a", "dev-loop0", "array_state"}) {
        EXPECT_GE(mdsim::kernfs_name_hash(n), 2u) << n;
        EXPECT_LT(mdsim::kernfs_name_hash(n), 0x7fffffffu) << n;
    }
}

TEST(sysfs_text, member_devices_link_to_their_array) {
    const auto tree = by_path(mdsim::render_sysfs(parse("array md0 multipath metadata=0.90 blocks=16320\n"
                                                        "member sda1 dev=8:1 role=0\nmember sdb1 dev=8:17 role=1\n")));
    // The path is resolved instead of looked up, because it passes through the entry named by the
    // device number, while the map is keyed by real paths.
    const entry* dev = resolve(tree, "/sys/dev/block/8:17/dev");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->text, "8:17\n");
    // Real paths can be read from the map directly, and links are seen unfollowed that way. A
    // missing entry makes at() throw, which fails the test.
    EXPECT_EQ(tree.at("/sys/devices/virtual/block/sdb1/holders/md0").text, "../../md0");
    EXPECT_EQ(tree.at("/sys/devices/virtual/block/md0/slaves/sdb1").text, "../../sdb1");
    // The size is in sectors of 512 bytes and the scenario's blocks are 1 KiB, so 16320 blocks
    // give 32640.
    EXPECT_EQ(resolve(tree, "/sys/block/sda1/size")->text, "32640\n");
    // Three kinds of attribute by their permission bits: readable by all and writable by the
    // owner, readable only, and writable only.
    EXPECT_EQ(tree.at("/sys/devices/virtual/block/md0/md/array_state").mode, 0644);
    EXPECT_EQ(tree.at("/sys/devices/virtual/block/md0/md/uuid").mode, 0444);
    EXPECT_EQ(tree.at("/sys/devices/virtual/block/md0/md/new_dev").mode, 0200);
}

// What the captures do not show (their recorded machines cannot say it),
// from the kernel's source.
TEST(sysfs_text, attributes_of_states_the_captures_do_not_record) {
    // The expected layout 258 is 1 * 256 + 2, the kernel's raid10 encoding of one far copy and two
    // near copies. Both rows with an injected fault expect the value that would be there without
    // it.
    const struct {
        const char* scenario;
        const char* path;  // below /sys/devices/virtual/block/
        // For a file this is its content with the newline; for a link such as rd1 it is the
        // target, without one.
        const char* text;
    } cases[] = {
        {"array md7 raid0 blocks=4096 disks=2 broken\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 role=1\n",
         "md7/md/array_state", "broken\n"},
        {"array md9 raid5 blocks=4096 disks=3\nmember loop4 dev=7:4 faulty\nmember loop5 dev=7:5 role=1 faulty\n"
         "member loop6 dev=7:6 role=2\n",
         "md9/md/dev-loop5/slot", "1\n"},
        {"array md9 raid5 blocks=4096 disks=3\nmember loop4 dev=7:4 faulty\nmember loop5 dev=7:5 role=1 faulty\n"
         "member loop6 dev=7:6 role=2\n",
         "md9/md/rd1", "dev-loop5"},
        {"array md2 raid1 blocks=4096 disks=2 recovery=held\nmember loop0 dev=7:0 role=0 recovering\n"
         "member loop1 dev=7:1 role=1\n",
         "md2/md/sync_action", "recover\n"},
        {"array md2 raid1 blocks=4096 disks=2 recovery=held\nmember loop0 dev=7:0 role=0 recovering\n"
         "member loop1 dev=7:1 role=1\n",
         "md2/md/dev-loop0/state", "spare\n"},
        {"array md2 raid1 blocks=4096 disks=2 readonly=yes\nmember loop0 dev=7:0 role=0\n", "md2/ro", "1\n"},
        // sysfs is read without the control requests: a fault injected into them does not show.
        {"array md2 raid10 blocks=4096 disks=2\nmember loop0 dev=7:0 role=0\nmember loop1 dev=7:1 role=1\n"
         "inject request GET_ARRAY_INFO EIO always\n",
         "md2/md/layout", "258\n"},
        {"array md2 raid1 blocks=4096 disks=2\nmember loop0 dev=7:0 role=0\n"
         "inject request GET_ARRAY_INFO EIO always\n",
         "md2/md/component_size", "4096\n"},
    };
    for (const auto& c : cases) {
        const auto tree = by_path(mdsim::render_sysfs(parse(c.scenario)));
        // Looked up without following links, since for rd1 the link's own text is what is expected
        // and resolving would lead on to the member's directory.
        const auto it = tree.find(std::string("/sys/devices/virtual/block/") + c.path);
        ASSERT_NE(it, tree.end()) << c.path;
        EXPECT_EQ(it->second.text, c.text) << c.path;
    }
}

// Writes of the kernel's measured errno (sysfs-captures/raid1-members.writes)
// and of the rules shared with the control requests.
struct write_case {
    // It becomes part of the test's name unchanged, so it may hold only letters, digits and
    // underscores and has to be unique in the table.
    const char* name;
    const char* scenario;
    const char* path;  // below /sys/devices/virtual/block/
    // The bytes as written. The newline that echo would add is optional: "remove" without one is
    // accepted just as "faulty\n" is.
    const char* text;
    // 0 when the write is taken and -1 when it is refused; the error below is then 0 or the errno.
    int result;
    int error;
    const char* after;  // the state after it, as format_state writes the arrays ("" unchanged)
};

// Two active members and one spare, so that a failure has a replacement at hand. When loop3 is
// failed, loop5 takes over desc 0 and role 0 in the same write, and loop3 ends as desc 2 without a
// role.
constexpr const char* mirror = "array md6 raid1 metadata=0.90 blocks=4032 disks=2\n"
                               "member loop3 dev=7:3 desc=0 role=0\nmember loop4 dev=7:4 desc=1 role=1\n"
                               "member loop5 dev=7:5 desc=2 spare\n";

class attribute_write : public testing::TestWithParam<write_case> {};

// The arrays and members, without the identity and event count that the
// state writes at the end of an array's line (the superblocks' tests check those).
std::string arrays_of(const mdsim::state& s) {
    const std::string text = mdsim::format_state(s);
    // What the state writes before its first array is cut off. Without any array the whole text is
    // kept.
    const size_t at = text.find("array ");
    // The space before each key is removed with it, so "disks=2 uuid=x events=1" becomes "disks=2"
    // and matches an expected text that never had them.
    return std::regex_replace(at == std::string::npos ? text : text.substr(at),
                              std::regex(" (uuid|name|ctime|events)=[^ \n]*"), "");
}

TEST_P(attribute_write, answers_as_the_kernel) {
    const write_case& c = GetParam();
    mdsim::state s = parse(c.scenario);
    // Taken before the write, which changes the state in place, and through the same filter as the
    // text it is compared with later.
    const std::string before = arrays_of(s);
    // The callback answers each pair of numbers with no value, so no result here depends on what
    // it could supply.
    const mdsim::answer out = mdsim::write_attribute(s, std::string("/sys/devices/virtual/block/") + c.path, c.text,
                                                     [](unsigned, unsigned) { return std::optional<std::string>(); });
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.error, c.error) << mdsim::errno_name(out.error);
    // Each refused write in the table has an empty "after", so a refusal also has to leave the
    // arrays and members as they were.
    EXPECT_EQ(arrays_of(s), std::string(c.after).empty() ? before : std::string(c.after));
}

INSTANTIATE_TEST_SUITE_P(
    writes, attribute_write,
    testing::Values(
        write_case{.name = "bogus_state", .scenario = mirror, .path = "md6/md/dev-loop3/state", .text = "bogus\n",
                   .result = -1, .error = EINVAL, .after = ""},
        write_case{.name = "empty_state", .scenario = mirror, .path = "md6/md/dev-loop3/state", .text = "\n",
                   .result = -1, .error = EINVAL, .after = ""},
        write_case{.name = "word_with_more", .scenario = mirror, .path = "md6/md/dev-loop3/state",
                   .text = "faulty-x\n", .result = -1, .error = EINVAL, .after = ""},
        write_case{.name = "remove_active", .scenario = mirror, .path = "md6/md/dev-loop3/state", .text = "remove\n",
                   .result = -1, .error = EBUSY, .after = ""},
        write_case{.name = "faulty_spare_takes_over", .scenario = mirror, .path = "md6/md/dev-loop3/state",
                   .text = "faulty\n", .result = 0, .error = 0,
                   .after = "array md6 raid1 metadata=0.90 blocks=4032 disks=2\n"
                            "member loop3 dev=7:3 desc=2 faulty\nmember loop4 dev=7:4 desc=1 role=1\n"
                            "member loop5 dev=7:5 desc=0 role=0\n"},
        write_case{.name = "remove_spare", .scenario = mirror, .path = "md6/md/dev-loop5/state", .text = "remove",
                   .result = 0, .error = 0,
                   .after = "array md6 raid1 metadata=0.90 blocks=4032 disks=2\n"
                            "member loop3 dev=7:3 desc=0 role=0\nmember loop4 dev=7:4 desc=1 role=1\n"},
        write_case{.name = "readd_faulty", .scenario = "array md6 raid1 metadata=0.90 blocks=4032 disks=2\n"
                                                     "member loop3 dev=7:3 desc=2 faulty\nmember loop4 dev=7:4 desc=1 role=1\n",
                   .path = "md6/md/dev-loop3/state", .text = "re-add\n", .result = 0, .error = 0,
                   .after = "array md6 raid1 metadata=0.90 blocks=4032 disks=2\n"
                            "member loop3 dev=7:3 desc=0 role=0\nmember loop4 dev=7:4 desc=1 role=1\n"},
        write_case{.name = "readd_active", .scenario = mirror, .path = "md6/md/dev-loop3/state", .text = "re-add\n",
                   .result = -1, .error = EBUSY, .after = ""},
        write_case{.name = "bogus_array_state", .scenario = mirror, .path = "md6/md/array_state", .text = "bogus\n",
                   .result = -1, .error = EINVAL, .after = ""},
        write_case{.name = "inactive_x", .scenario = mirror, .path = "md6/md/array_state", .text = "inactive-x\n",
                   .result = -1, .error = EINVAL, .after = ""},
        write_case{.name = "readonly", .scenario = mirror, .path = "md6/md/array_state", .text = "readonly\n",
                   .result = 0, .error = 0,
                   .after = "array md6 raid1 metadata=0.90 blocks=4032 disks=2 readonly=yes\n"
                            "member loop3 dev=7:3 desc=0 role=0\nmember loop4 dev=7:4 desc=1 role=1\n"
                            "member loop5 dev=7:5 desc=2 spare\n"},
        write_case{.name = "read_auto_of_writable", .scenario = mirror, .path = "md6/md/array_state",
                   .text = "read-auto\n", .result = -1, .error = EBUSY, .after = ""},
        write_case{.name = "read_only_attribute", .scenario = mirror, .path = "md6/md/level", .text = "raid5\n",
                   .result = -1, .error = EACCES, .after = ""},
        write_case{.name = "no_such_member", .scenario = mirror, .path = "md6/md/dev-loop9/state", .text = "faulty\n",
                   .result = -1, .error = ENOENT, .after = ""}),
    [](const testing::TestParamInfo<write_case>& info) { return std::string(info.param.name); });

TEST(sysfs_routes, the_views_are_the_machines_and_no_scenario_path) {
    using mdsim::machine_path_check;
    using mdsim::route_kind;
    // The near misses matter as much as the hits: /sys/blockx and md_modx show that a route
    // matches whole components and not just a prefix, and /sys and /run pass although paths below
    // them are views.
    const struct {
        const char* path;
        route_kind kind;
    } cases[] = {
        {.path = "/sys/block", .kind = route_kind::view},
        {.path = "/sys/block/md0/md/array_state", .kind = route_kind::view},
        {.path = "/sys/dev/block/9:0", .kind = route_kind::view},
        {.path = "/sys/devices/virtual/block/md0", .kind = route_kind::view},
        {.path = "/proc/partitions", .kind = route_kind::view},
        {.path = "/proc/diskstats", .kind = route_kind::view},
        {.path = "/run/mdadm", .kind = route_kind::view},
        {.path = "/run/mdadm/map", .kind = route_kind::view},
        {.path = "/sys/module/md_mod/parameters/new_array", .kind = route_kind::view},
        {.path = "/sys", .kind = route_kind::pass},
        {.path = "/sys/module/loop", .kind = route_kind::pass},
        {.path = "/sys/module/md_modx", .kind = route_kind::pass},
        {.path = "/sys/devices/virtual/net", .kind = route_kind::pass},
        {.path = "/sys/blockx", .kind = route_kind::pass},
        {.path = "/run", .kind = route_kind::pass},
        {.path = "/run/user", .kind = route_kind::pass},
        {.path = "/proc/partitionsx", .kind = route_kind::pass},
    };
    for (const auto& c : cases) {
        const mdsim::route r = mdsim::route_path("/m", c.path);
        EXPECT_EQ(r.kind, c.kind) << c.path;
        // A view's real path is the machine's root with the path appended, so /run/mdadm becomes
        // /m/run/mdadm. A path that passes has an empty one.
        EXPECT_EQ(r.real, c.kind == route_kind::view ? std::string("/m") + c.path : "") << c.path;
        // The two functions have to agree on every row: what is routed as a view is reported as
        // served, the rest as outside.
        EXPECT_EQ(mdsim::check_machine_path(c.path),
                  c.kind == route_kind::view ? machine_path_check::served : machine_path_check::outside)
            << c.path;
    }
    // A path that is served as a view is still refused as a path of a scenario.
    EXPECT_EQ(mdsim::machine_path_problem("/sys/block/md0"), "'/sys/block/md0' is not below /dev or /var/run/zelmo");
    // The path is cleaned before it is matched: the two ".." take back block and dev, "." is
    // dropped, and /sys/block/md0 remains.
    EXPECT_EQ(mdsim::route_path("/m", "/sys/dev/block/../../block/./md0").real, "/m/sys/block/md0");
}

// The wrappers' shortcut lets the rest of /sys and /run pass at the cost of
// a few compares, and never a path that the table routes.
TEST(sysfs_routes, the_shortcut_lets_the_rest_of_sys_and_run_pass) {
    namespace em = mdsim::emulation;
    for (const char* p : {"/sys", "/sys/module/loop/parameters/max_loop", "/sys/devices/pci0000:00", "/sys/dev",
                          "/run", "/run/user/0", "/run/mdadmx", "/sys/blockx"})
        EXPECT_FALSE(em::may_route(p)) << p;
    // Unclean spellings such as /sys/./block and /run//mdadm must not be let pass, since they
    // clean up to routed paths.
    for (const char* p : {"/sys/block", "/sys/block/md0/md/level", "/sys/dev/block/9:0", "/sys/devices/virtual/block",
                          "/run/mdadm", "/run/mdadm/map", "/sys/./block", "/run//mdadm",
                          "/sys/module/md_mod/parameters/new_array"})
        EXPECT_TRUE(em::may_route(p)) << p;
    const std::vector<std::string> parts = {"", ".", "..", "sys", "run", "mdadm", "block", "dev", "devices", "virtual",
                                            "md0", "x"};
    // The seed is fixed and the generator's sequence is set by the C++ standard, so each run tries
    // the same paths and a failure can be repeated.
    std::mt19937 random(15);
    int passed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string path;
        const int n = 1 + static_cast<int>(random() % 5);
        // Empty parts, "." and ".." are among the choices, so the paths include doubled slashes
        // and steps back up as well as plain names.
        for (int j = 0; j < n; ++j) path += "/" + parts[random() % parts.size()];
        // Only one direction is checked. The shortcut may send a path to the table needlessly, but
        // a path it lets pass must not be one that the table routes.
        if (!em::may_route(path.c_str())) {
            ++passed;
            EXPECT_EQ(mdsim::route_path("/m", path).kind, mdsim::route_kind::pass) << path;
        }
    }
    // A shortcut that never lets anything pass would satisfy the loop without testing it, so more
    // than a tenth of the 20000 paths have to take it.
    EXPECT_GT(passed, 2000);
}

}  // namespace
