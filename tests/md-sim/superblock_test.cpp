// SPDX-License-Identifier: GPL-2.0-or-later
// Member superblocks in the kernel's formats: encoded and decoded in-process,
// examined by the host's mdadm in a sparse file of their own, and on the
// members of simulated machines, before and after changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "model/scenario_text.h"
#include "model/state.h"
#include "model/superblock.h"
#include "sim_support.h"

namespace {

// Builds md member superblocks from scenario texts and checks them three ways: decoded again in
// memory, examined by the host's mdadm, and read out of the device files of simulated machines.
// The in-process tests parse a text into a state, fill a superblock for a member and encode it
// into a block; one table of cases feeds the round trip, the damage test and the mdadm run. The
// machine tests create a machine from a text, change it with mdsim commands and compare the
// superblocks before and after. Tests that run mdadm skip themselves when it or private namespaces
// are unavailable; the others need neither.
constexpr const char* mdadm = "/usr/sbin/mdadm";

// A text that does not parse marks the test as failed with the parser's message and still returns,
// with an empty state: EXPECT, unlike ASSERT, may stand in a function that returns a value.
// Callers that then use arrays.at(0) get an exception, which ends their test.
mdsim::state parse(const std::string& text) {
    std::string error;
    const auto sc = mdsim::parse_scenario(text, "s.scn", error);
    EXPECT_TRUE(sc) << error;
    return sc ? sc->driver : mdsim::state{};
}

// Tries the same unshare flags that closed_run uses, since having the program installed does not
// mean that the kernel lets this user create the namespaces. The access check comes first, so a
// missing unshare is answered without starting anything.
bool private_namespaces() {
    return access("/usr/bin/unshare", X_OK) == 0 && run_program({"/usr/bin/unshare", "-rm", "true"}).exit_status == 0;
}

// Runs COMMAND on the machine in private user and mount namespaces whose
// /sys and /run are empty: nothing of the host's answers for the machine.
// mdadm leaves memory to its exit, which the leak checker of a sanitizer
// build would report.
program_result closed_run(const sim_machine& m, const std::vector<std::string>& command) {
    // The -r flag makes the caller root in its own user namespace, which the two mounts need, and
    // -m keeps them out of the host's view. The second "sh" only fills $0 of the script, so "$@"
    // starts at the mdsim program. If either mount fails the shell exits with 99, and the command
    // never runs with the host's /sys or /run in sight.
    std::vector<std::string> argv{"/usr/bin/unshare", "-rm", "sh", "-c",
                                  "mount -t tmpfs none /sys && mount -t tmpfs none /run || exit 99\nexec \"$@\"", "sh",
                                  MDSIM_CLI, "run", m.root(), "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    // Leaks found at exit would also turn the exit status into a failure, and the callers expect 0
    // from a successful examine.
    program_options quiet;
    quiet.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return run_program(argv, quiet);
}

// The lines of text that start with one of these labels (mdadm's
// "     Label : value", leading blanks dropped), in their order.
std::string lines_of(const std::string& text, const std::vector<std::string>& labels) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // A line of blanks has no first character to start from, and substr would throw on npos,
        // so it is passed over. Only spaces are dropped; a leading tab would keep a label from
        // matching.
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        const std::string rest = line.substr(start);
        // The label has to open the line and be followed by a blank. So "State" does not pick up
        // "Array State : AA", nor "UUID" the line "Array UUID : ...", while "this" still matches
        // the 0.90 row "this     0       8 ...", which has no colon. The break keeps a line from
        // being added twice when two labels fit it.
        for (const auto& l : labels)
            if (rest.starts_with(l + " :") || rest.starts_with(l + " ")) {
                out += rest + "\n";
                break;
            }
    }
    return out;
}

// One list serves both families of formats, because a label mdadm does not print simply matches
// nothing: "UUID" and "this" come from 0.90, while "Array UUID", "Name", "Device Role" and "Array
// State" come from 1.x. The checksum is absent here and checked separately.
const std::vector<std::string> examined = {"Version", "UUID", "Array UUID", "Name", "Creation Time", "Raid Level",
                                           "Raid Devices", "State", "Events", "Device Role", "Array State", "this"};

// A scenario and what mdadm must say of it. The expected text is compared as a whole with what
// lines_of returns, so it has no leading blanks, ends each line with a newline and follows mdadm's
// order of printing, not the order of the labels. The scenarios' ctime=1700000000 is Nov 14
// 22:13:20 2023 in UTC.
struct encoded_case {
    const char* what;
    const char* scenario;  // one array; its first member is examined
    // Also the length of the sparse file made for mdadm. With the metadata it decides where the
    // superblock lies: 4 MiB with 1.0 gives 4194304 - 8192 = 4186112.
    uint64_t device_bytes;
    const char* examine;   // the lines of `examined`, as mdadm 4.2 prints them
};

// Every metadata, and the personalities whose superblocks differ.
const encoded_case cases[] = {
    {.what = "0.90 multipath",
     .scenario = "array md0 multipath metadata=0.90 blocks=3072 uuid=01234567:89abcdef:fedcba98:76543210 "
                 "ctime=1700000000 events=7\nmember sda dev=8:0\nmember sdb dev=8:16\n",
     .device_bytes = 4 << 20,
     .examine = "Version : 0.90.00\n"
                "UUID : 01234567:89abcdef:fedcba98:76543210\n"
                "Creation Time : Tue Nov 14 22:13:20 2023\n"
                "Raid Level : multipath\n"
                "Raid Devices : 2\n"
                "State : clean\n"
                "Events : 7\n"
                "this     0       8        0        0      active sync\n"},
    {.what = "0.90 raid1 with a faulty member and a spare",
     .scenario = "array md2 raid1 metadata=0.90 blocks=3072 disks=2 uuid=00000001:00000002:00000003:00000004 "
                 "ctime=1700000000 events=12\nmember sda dev=8:0 desc=1 role=1\nmember sdb dev=8:16 desc=2 faulty\n"
                 "member sdc dev=8:32 desc=3 spare\n",
     .device_bytes = 4 << 20,
     .examine = "Version : 0.90.00\n"
                "UUID : 00000001:00000002:00000003:00000004\n"
                "Creation Time : Tue Nov 14 22:13:20 2023\n"
                "Raid Level : raid1\n"
                "Raid Devices : 2\n"
                "State : clean\n"
                "Events : 12\n"
                "this     1       8        0        1      active sync\n"},
    {.what = "1.2 raid1, one slot missing",
     .scenario = "array md3 raid1 metadata=1.2 blocks=3072 disks=2 uuid=8ae0e8f2:82ee56d8:6497eccc:92427c4e "
                 "name=host:3 ctime=1700000000 events=0\nmember sda dev=8:0\n",
     .device_bytes = 4 << 20,
     .examine = "Version : 1.2\n"
                "Array UUID : 8ae0e8f2:82ee56d8:6497eccc:92427c4e\n"
                "Name : host:3\n"
                "Creation Time : Tue Nov 14 22:13:20 2023\n"
                "Raid Level : raid1\n"
                "Raid Devices : 2\n"
                "State : clean\n"
                "Events : 0\n"
                "Device Role : Active device 0\n"
                "Array State : A. ('A' == active, '.' == missing, 'R' == replacing)\n"},
    {.what = "1.2 raid5, the examined member a spare",
     .scenario = "array md9 raid5 metadata=1.2 blocks=4096 disks=3 uuid=11111111:22222222:33333333:44444444 "
                 "name=nine ctime=1700000000 events=40\nmember sdd dev=8:48 spare\nmember sda dev=8:0 role=0\n"
                 "member sdb dev=8:16 role=1\nmember sdc dev=8:32 faulty\n",
     .device_bytes = 4 << 20,
     .examine = "Version : 1.2\n"
                "Array UUID : 11111111:22222222:33333333:44444444\n"
                "Name : nine\n"
                "Creation Time : Tue Nov 14 22:13:20 2023\n"
                "Raid Level : raid5\n"
                "Raid Devices : 3\n"
                "State : clean\n"
                "Events : 40\n"
                "Device Role : spare\n"
                "Array State : AA. ('A' == active, '.' == missing, 'R' == replacing)\n"},
    {.what = "1.1 raid0",
     .scenario = "array md7 raid0 metadata=1.1 blocks=8192 uuid=aaaaaaaa:bbbbbbbb:cccccccc:dddddddd name=seven "
                 "ctime=1700000000 events=3\nmember sda dev=8:0\nmember sdb dev=8:16\n",
     .device_bytes = 8 << 20,
     .examine = "Version : 1.1\n"
                "Array UUID : aaaaaaaa:bbbbbbbb:cccccccc:dddddddd\n"
                "Name : seven\n"
                "Creation Time : Tue Nov 14 22:13:20 2023\n"
                "Raid Level : raid0\n"
                "Raid Devices : 2\n"
                "State : clean\n"
                "Events : 3\n"
                "Device Role : Active device 0\n"
                "Array State : AA ('A' == active, '.' == missing, 'R' == replacing)\n"},
    {.what = "1.0 raid10, a resync under way",
     .scenario = "array md10 raid10 metadata=1.0 blocks=4096 disks=4 progress=\"resync=DELAYED\" "
                 "uuid=0badcafe:00000000:ffffffff:12345678 name=ten ctime=1700000000 events=5\n"
                 "member sda dev=8:0\nmember sdb dev=8:16\nmember sdc dev=8:32\nmember sdd dev=8:48\n",
     .device_bytes = 4 << 20,
     .examine = "Version : 1.0\n"
                "Array UUID : 0badcafe:00000000:ffffffff:12345678\n"
                "Name : ten\n"
                "Creation Time : Tue Nov 14 22:13:20 2023\n"
                "Raid Level : raid10\n"
                "Raid Devices : 4\n"
                "State : active\n"
                "Events : 5\n"
                "Device Role : Active device 0\n"
                "Array State : AAAA ('A' == active, '.' == missing, 'R' == replacing)\n"},
};

// The superblock of the array's first member, encoded.
void encode_first(const encoded_case& c, unsigned char (&block)[mdsim::superblock_bytes], uint64_t& offset) {
    // The results go back through references because ASSERT_TRUE below may stand only in a
    // function returning void. Taking block as a reference to an array fixes its size at compile
    // time, so a shorter buffer does not compile.
    const mdsim::state s = parse(c.scenario);
    const mdsim::array& a = s.arrays.at(0);
    const auto sb = std::make_unique<mdsim::superblock>();
    // The update time is a constant, 100 seconds after the ctime of the scenarios, so the encoded
    // bytes do not depend on when the test runs.
    mdsim::member_superblock(a, a.members.at(0), c.device_bytes, 1700000100, *sb);
    mdsim::encode_superblock(*sb, block);
    ASSERT_TRUE(mdsim::superblock_offset(a.metadata, c.device_bytes, offset)) << c.what;
}

// Encodes, decodes and encodes again, then compares the two blocks. A value lost in decoding shows
// up as a difference between them, but one that encoding never wrote would be missing from both;
// the checks against the array itself are there for that.
TEST(superblock, decoding_gives_back_what_was_encoded) {
    for (const auto& c : cases) {
        const mdsim::state s = parse(c.scenario);
        const mdsim::array& a = s.arrays.at(0);
        // Goes through every member and not just the first, so that active, spare and faulty
        // members all make the round trip.
        for (const auto& m : a.members) {
            const auto sb = std::make_unique<mdsim::superblock>();
            const auto back = std::make_unique<mdsim::superblock>();
            mdsim::member_superblock(a, m, c.device_bytes, 1700000100, *sb);
            // Neither buffer is initialised, so the comparison of whole blocks below holds only if
            // encode_superblock writes every byte, padding included.
            unsigned char block[mdsim::superblock_bytes], again[mdsim::superblock_bytes];
            mdsim::encode_superblock(*sb, block);
            ASSERT_EQ(mdsim::decode_superblock(a.metadata, block, *back), mdsim::superblock_check::ok) << c.what;
            mdsim::encode_superblock(*back, again);
            EXPECT_EQ(std::memcmp(block, again, sizeof block), 0) << c.what << " " << m.name;
            EXPECT_EQ(back->uuid, a.uuid) << c.what;
            EXPECT_EQ(back->events, a.events) << c.what;
            EXPECT_EQ(back->ctime, a.ctime) << c.what;
            // Differs from ctime on purpose of the check above it: were the two times exchanged,
            // both expectations would fail.
            EXPECT_EQ(back->utime, 1700000100u) << c.what;
            // The length is bounded by the field because a name may fill it completely and leave
            // no terminating zero.
            EXPECT_EQ(std::string(back->name, strnlen(back->name, sizeof back->name)), a.name) << c.what;
        }
    }
}

TEST(superblock, damaged_bytes_are_told_apart) {
    unsigned char block[mdsim::superblock_bytes];
    uint64_t offset = 0;
    // One case of each family: cases[0] is 0.90 and cases[2] is 1.2. Reordering the table changes
    // what is covered here.
    for (const auto& c : {cases[0], cases[2]}) {
        encode_first(c, block, offset);
        const mdsim::metadata_version v = parse(c.scenario).arrays[0].metadata;
        const auto sb = std::make_unique<mdsim::superblock>();
        // Byte 100 lies outside the magic but under the checksum in both formats, so flipping one
        // bit leaves a block that is still recognised as a superblock and fails only its sum.
        block[100] ^= 1;
        EXPECT_EQ(mdsim::decode_superblock(v, block, *sb), mdsim::superblock_check::bad_checksum) << c.what;
        // The damage to byte 100 is still in place, so both the magic and the checksum are now
        // wrong. Expecting no_magic therefore also fixes the order of the checks: the magic is
        // judged first.
        block[0] ^= 1;
        EXPECT_EQ(mdsim::decode_superblock(v, block, *sb), mdsim::superblock_check::no_magic) << c.what;
    }
    EXPECT_STREQ(mdsim::superblock_problem(mdsim::superblock_check::bad_checksum), "a superblock with a wrong checksum");
}

TEST(superblock, lies_where_the_kernel_looks_for_it) {
    using mdsim::metadata_version;
    // Sizes on both sides of each limit. For 0.90, 4 MiB + 65535 rounds down to 4 MiB and less 64
    // KiB gives 4128768, while 65535 rounds down to 0 and leaves no room. For 1.0, 4 MiB + 512 -
    // 8192 = 4186624, which rounds down to 4186112. For 1.2 the superblock starts at 4096 and
    // needs 4096 more, hence 8192 as the smallest size.
    const struct {
        metadata_version metadata;
        uint64_t device_bytes;
        bool fits;
        uint64_t offset;
    } places[] = {
        // MD_NEW_SIZE_SECTORS: 64 KiB aligned, the last 64 KiB.
        {metadata_version::v0_90, 4 << 20, true, (4 << 20) - 65536},
        {metadata_version::v0_90, (4 << 20) + 65535, true, (4 << 20) - 65536},
        {metadata_version::v0_90, 65536, true, 0},
        {metadata_version::v0_90, 65535, false, 0},
        // 8 KiB from the end, 4 KiB aligned.
        {metadata_version::v1_0, 4 << 20, true, (4 << 20) - 8192},
        {metadata_version::v1_0, (4 << 20) + 512, true, (4 << 20) - 8192},
        {metadata_version::v1_0, 8191, false, 0},
        {metadata_version::v1_1, 4096, true, 0},
        {metadata_version::v1_1, 4095, false, 0},
        {metadata_version::v1_2, 8192, true, 4096},
        {metadata_version::v1_2, 8191, false, 0},
        {metadata_version::non_persistent, 4 << 20, false, 0},
    };
    for (const auto& p : places) {
        uint64_t offset = 0;
        EXPECT_EQ(mdsim::superblock_offset(p.metadata, p.device_bytes, offset), p.fits)
            << mdsim::metadata_name(p.metadata) << " " << p.device_bytes;
        // Where nothing fits, the 0 in the table is only a filler: the offset has no meaning after
        // a refusal and is not compared.
        if (p.fits) {
            EXPECT_EQ(offset, p.offset) << mdsim::metadata_name(p.metadata) << " " << p.device_bytes;
        }
    }
}

TEST(superblock, uuids_read_and_write_in_mdadm_form) {
    std::array<uint8_t, 16> u{};
    // Capital digits are accepted on reading, but writing gives small ones, so the text returned
    // differs from the one given in its second group.
    ASSERT_TRUE(mdsim::parse_uuid("01234567:89ABCDEF:fedcba98:76543210", u));
    EXPECT_EQ(mdsim::format_uuid(u), "01234567:89abcdef:fedcba98:76543210");
    // In turn: nothing at all, a last group one digit short, the wrong separator, a letter that is
    // not a hex digit, and one digit too many, which must not be ignored as trailing text.
    for (const char* bad : {"", "01234567:89abcdef:fedcba98:7654321", "01234567-89abcdef-fedcba98-76543210",
                            "0123456g:89abcdef:fedcba98:76543210", "01234567:89abcdef:fedcba98:765432100"})
        EXPECT_FALSE(mdsim::parse_uuid(bad, u)) << bad;
}

// The host's mdadm examines a sparse file holding one superblock. It runs on
// an empty simulated machine, so that the names it looks up in /dev are
// the machine's (none), never the real /dev.
TEST(superblock, mdadm_examines_a_file_holding_one) {
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    if (!private_namespaces()) GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) to run mdadm in";
    sim_machine empty;
    empty.create("");
    for (const auto& c : cases) {
        unsigned char block[mdsim::superblock_bytes];
        uint64_t offset = 0;
        encode_first(c, block, offset);
        const std::string file = empty / "member.img";
        // Every case reuses the same path, so O_TRUNC has to remove the superblock of the case
        // before. The 1.1 case leaves one at offset 0 and the 1.0 case after it writes near the
        // end; without truncation mdadm would find both.
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The file gets its full length before the block is written, since mdadm works out the
        // places of 0.90 and 1.0 from the end. Written alone at 4128768, the 0.90 block would end
        // the file short of its 4 MiB and mdadm would look elsewhere.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.device_bytes)), 0);
        ASSERT_EQ(pwrite(fd, block, sizeof block, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof block));
        close(fd);
        const auto r = closed_run(empty, {mdadm, "--examine", file});
        EXPECT_EQ(r.exit_status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(lines_of(r.out, examined), c.examine) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("Checksum : "), std::string::npos) << c.what;
        // mdadm computes the sum for itself and prints this word when it agrees with the stored
        // one, so this tests the checksum independently of our own decoder. The value itself is
        // not compared.
        EXPECT_NE(r.out.find(" - correct\n"), std::string::npos) << c.what << "\n" << r.out;
    }
}

}  // namespace

namespace {

TEST(superblock_scenario, options_out_of_bounds_are_refused_with_their_line) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"array md0 raid1 uuid=0123456789abcdef\n",
         "s.scn:1: bad uuid '0123456789abcdef' (four groups of eight hex digits joined by ':')"},
        {"array md0 raid1 name=123456789012345678901234567890123\n",
         "s.scn:1: name '123456789012345678901234567890123' longer than 32 bytes"},
        {"array md0 raid1 metadata=0.90 name=zero\n", "s.scn:1: name= needs metadata 1.0, 1.1 or 1.2"},
        {"array md0 raid1 metadata=0.90 ctime=4294967296\n",
         "s.scn:1: ctime=4294967296 beyond the 32 bits of metadata 0.90"},
        {"array md0 raid1 ctime=1099511627776\n", "s.scn:1: bad time in 'ctime=1099511627776'"},
        {"array md0 raid1 events=-1\n", "s.scn:1: bad number in 'events=-1'"},
        {"array md0 raid1\nmember sda dev=8:0 number=1920\n", "s.scn:2: bad number in 'number=1920'"},
        {"array md0 raid1\nmember sda dev=8:0 uuid=0\n",
         "s.scn:2: member sda: bad uuid '0' (four groups of eight hex digits joined by ':')"},
        {"array md0 raid1 metadata=0.90\nmember sda dev=8:0 size=65024\n",
         "s.scn:2: member sda of md0: a device of 65024 bytes holds no superblock of metadata 0.90 (at least 65536 "
         "bytes)"},
        {"array md0 raid1 metadata=1.2\nmember sda dev=8:0\ndevice 8:0 size=4K\n",
         "s.scn:3: member sda of md0: a device of 4096 bytes holds no superblock of metadata 1.2 (at least 8192 "
         "bytes)"},
    };
    for (const auto& c : cases) {
        std::string error;
        // Calls the parser directly, because the parse helper above would count the expected
        // refusal as a failure of the test.
        EXPECT_FALSE(mdsim::parse_scenario(c.text, "s.scn", error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(superblock_scenario, the_identity_is_the_scenarios_or_derived_from_it) {
    // Everything that could be rewritten on the way is given in an unusual form: capital digits in
    // the UUID, which come back small, and a name with a blank, which must come back in quotes to
    // be readable again. What the text leaves out appears as its default, such as metadata=1.2 and
    // blocks=1024.
    const mdsim::state given = parse("array md3 raid1 uuid=8AE0E8F2:82ee56d8:6497eccc:92427c4e name=\"a b\" ctime=5 "
                                     "events=9\nmember sda dev=8:0\n");
    EXPECT_EQ(mdsim::format_state(given),
              "generation 1\npersonalities multipath linear raid0 raid1 raid10 raid6 raid5 raid4\n"
              "array md3 raid1 metadata=1.2 blocks=1024 disks=1 uuid=8ae0e8f2:82ee56d8:6497eccc:92427c4e "
              "name=\"a b\" ctime=5 events=9\nmember sda dev=8:0 desc=0 role=0\n");
    // A member's own number and UUID are written back when the scenario gives them; the member in
    // the state above, which has neither, shows neither.
    EXPECT_NE(mdsim::format_state(parse("array md3 raid1\nmember sda dev=8:0 number=5 "
                                        "uuid=00000000:00000000:00000000:0000000a\n"))
                  .find("member sda dev=8:0 desc=0 role=0 number=5 uuid=00000000:00000000:00000000:0000000a\n"),
              std::string::npos);
    // The same scenario, the same identity; another member, another UUID.
    const char plain[] = "array md3 raid1\nmember sda dev=8:0\n";
    // Parsing the text twice must give equal identities, so an identity that is not given cannot
    // come from the clock or from chance. The name follows from md3 as "3".
    const mdsim::array one = parse(plain).arrays[0], again = parse(plain).arrays[0];
    EXPECT_EQ(one.uuid, again.uuid);
    EXPECT_EQ(one.ctime, again.ctime);
    EXPECT_EQ(one.name, "3");
    EXPECT_EQ(one.events, 0u);
    EXPECT_NE(parse("array md3 raid1\nmember sdb dev=8:16\n").arrays[0].uuid, one.uuid);
    // The first event count depends on the metadata: 1 for 0.90, against the 0 expected above for
    // the default 1.2.
    EXPECT_EQ(parse("array md3 raid1 metadata=0.90\nmember sda dev=8:0\n").arrays[0].events, 1u);
}

}  // namespace

namespace {

// The superblock in a device's file of a machine, decoded.
std::unique_ptr<mdsim::superblock> on_device(const sim_machine& m, const std::string& device,
                                             mdsim::metadata_version v) {
    // The length of the file serves as the size of the device, from which the offset is worked
    // out. A null result means that the metadata does not fit, that the block would run past the
    // end, or that it does not decode; callers have to test for it.
    const std::string bytes = read_file(m.real("/mdsim/devices/" + device));
    uint64_t offset = 0;
    auto sb = std::make_unique<mdsim::superblock>();
    unsigned char block[mdsim::superblock_bytes];
    // Both conditions must hold before memcpy: the first makes offset valid, the second keeps the
    // copy within the bytes read.
    if (!mdsim::superblock_offset(v, bytes.size(), offset) || offset + sizeof block > bytes.size()) return nullptr;
    std::memcpy(block, bytes.data() + offset, sizeof block);
    if (mdsim::decode_superblock(v, block, *sb) != mdsim::superblock_check::ok) return nullptr;
    return sb;
}

// The members give no dev=, so their numbers come from the node lines: sda is 8:0 and its
// superblock lies in the file b8:0, sdb in b8:16, sdc in b8:32. sda and sdb fill slots 0 and 1,
// and sdc waits as a spare to take over when one fails.
const char mirror[] =
    "node /dev/sda 8 0\nnode /dev/sdb 8 16\nnode /dev/sdc 8 32\n"
    "array md5 raid1 metadata=1.2 blocks=3072 uuid=8ae0e8f2:82ee56d8:6497eccc:92427c4e name=five ctime=1700000000\n"
    "member sda\nmember sdb\nmember sdc spare\n";

// Only what identifies the array and what a failure may move; compared before and after each
// change.
const std::vector<std::string> identity = {"Array UUID", "Name", "Events", "Device Role", "Array State"};

TEST(superblock_machine, members_hold_their_superblocks_and_failures_move_the_events) {
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    if (!private_namespaces()) GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) to run mdadm in";
    sim_machine m;
    m.create(mirror);
    const auto examine = [&](const std::string& node) {
        const auto r = closed_run(m, {mdadm, "--examine", node});
        EXPECT_EQ(r.exit_status, 0) << node << "\n" << r.err;
        return lines_of(r.out, identity);
    };
    const std::string head = "Array UUID : 8ae0e8f2:82ee56d8:6497eccc:92427c4e\nName : five\n";
    const std::string legend = " ('A' == active, '.' == missing, 'R' == replacing)\n";
    EXPECT_EQ(examine("/dev/sda"), head + "Events : 0\nDevice Role : Active device 0\nArray State : AA" + legend);
    EXPECT_EQ(examine("/dev/sdc"), head + "Events : 0\nDevice Role : spare\nArray State : AA" + legend);
    // A failure: two updates; the spare takes the slot and its recovery
    // starts at once (two more). The failed member keeps what it had.
    ASSERT_EQ(m.mdsim({"fail", m.root(), "md5", "sda"}).exit_status, 0);
    // sdb now counts 2 events and still shows both slots active, since sdc has taken slot 0. sda's
    // superblock is not rewritten: it goes on claiming slot 0, and only its count of 0 against 2
    // shows that it is out of date.
    EXPECT_EQ(examine("/dev/sdb"), head + "Events : 2\nDevice Role : Active device 1\nArray State : AA" + legend);
    EXPECT_EQ(examine("/dev/sda"), head + "Events : 0\nDevice Role : Active device 0\nArray State : AA" + legend);
    ASSERT_EQ(m.mdsim({"remove", m.root(), "md5", "sda"}).exit_status, 0);
    // Removing the failed member is a change of its own and takes the count from 2 to 3 on the
    // remaining members, again without touching sda.
    EXPECT_EQ(examine("/dev/sdb"), head + "Events : 3\nDevice Role : Active device 1\nArray State : AA" + legend);
    EXPECT_EQ(examine("/dev/sda"), head + "Events : 0\nDevice Role : Active device 0\nArray State : AA" + legend);
    // The state keeps the count.
    EXPECT_NE(m.mdsim({"state", m.root()}).out.find(" name=five ctime=1700000000 events=3\n"), std::string::npos);
}

// mdadm counts an internal bitmap only when the bitmap's own superblock is
// there; a multipath array untouched since its creation numbers its paths in
// the order they joined, in every superblock.
TEST(superblock_machine, bitmaps_and_multipath_paths_read_as_mdadm_left_them) {
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    if (!private_namespaces()) GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) to run mdadm in";
    sim_machine m;
    m.create("node /dev/sda 8 0\nnode /dev/sdb 8 16\nnode /dev/sdc 8 32\nnode /dev/sdd 8 48\n"
             "array md3 raid1 blocks=3072 bitmap\nmember sda\nmember sdb\n"
             "array md1 multipath metadata=0.90 blocks=3072\nmember sdd desc=1\nmember sdc desc=0\n");
    const auto r = closed_run(m, {mdadm, "--examine", "/dev/sda"});
    // The array has the default metadata 1.2, so its superblock is at 4096 and 8 sectors further
    // is 4096 + 8 * 512 = 8192.
    EXPECT_EQ(lines_of(r.out, {"Feature Map", "Internal Bitmap"}),
              "Feature Map : 0x1\nInternal Bitmap : 8 sectors from superblock\n")
        << r.out;
    const auto p = closed_run(m, {mdadm, "--examine", "/dev/sdd"});
    // sdd has desc=1 in the scenario but is listed first, so its superblock must number it 0. The
    // row ends in /dev/sdd because this machine has that node; in the cases examined on the empty
    // machine the name is missing.
    EXPECT_NE(p.out.find("\nthis     0       8       48        0      active sync   /dev/sdd\n"), std::string::npos)
        << p.out;
}

// A multipath path that md_update_sb no longer writes keeps its older
// count until a change writes it again.
TEST(superblock_machine, a_members_own_event_count_lasts_until_the_driver_writes_it) {
    sim_machine m;
    m.create("node /dev/sdc 8 32\nnode /dev/sdd 8 48\n"
             "array md1 multipath metadata=0.90 blocks=3072 events=11\nmember sdd desc=1 events=4\nmember sdc desc=0\n");
    const auto events = [&](const char* device) {
        const auto sb = on_device(m, device, mdsim::metadata_version::v0_90);
        // A superblock that cannot be read counts as 0, which none of the expectations below
        // accepts.
        return sb ? sb->events : 0;
    };
    // The member's events=4 takes precedence over the 11 of the array, which sdc, having none of
    // its own, receives.
    EXPECT_EQ(events("b8:48"), 4u);
    EXPECT_EQ(events("b8:32"), 11u);
    EXPECT_NE(m.mdsim({"state", m.root()}).out.find("member sdd dev=8:48 desc=1 role=1 events=4\n"), std::string::npos);
    // The failure of sdc: the driver writes the one superblock left, sdd's.
    ASSERT_EQ(m.mdsim({"fail", m.root(), "md1", "sdc"}).exit_status, 0);
    // The count must pass 11 and not merely 4: sdd takes the array's count and does not go on from
    // its own.
    EXPECT_GT(events("b8:48"), 11u);
    // Once the superblock is written the member no longer differs from the array, so its own count
    // must also disappear from the saved state.
    EXPECT_EQ(m.mdsim({"state", m.root()}).out.find(" events=4"), std::string::npos);
}

TEST(superblock_machine, the_state_makes_the_same_superblocks_again) {
    sim_machine first, second;
    first.create(mirror);
    ASSERT_EQ(first.mdsim({"fail", first.root(), "md5", "sdb"}).exit_status, 0);
    const auto state = first.mdsim({"state", first.root()});
    ASSERT_EQ(state.exit_status, 0) << state.err;
    // The state printed by the first machine is itself a scenario, and the second machine is
    // created from nothing else. Whatever the state failed to record would show as a difference in
    // the superblocks.
    second.create(state.out);
    // sda and sdc, the two active members once sdc has replaced sdb. The failed sdb, b8:16, is not
    // compared.
    for (const char* device : {"b8:0", "b8:32"}) {
        const auto a = on_device(first, device, mdsim::metadata_version::v1_2);
        const auto b = on_device(second, device, mdsim::metadata_version::v1_2);
        ASSERT_TRUE(a && b) << device;
        // The time is levelled in the decoded superblocks, which are then encoded again, and not
        // in the raw bytes: the checksum covers the time and would otherwise still differ.
        a->utime = b->utime = 0;  // the time each was written
        unsigned char x[mdsim::superblock_bytes], y[mdsim::superblock_bytes];
        mdsim::encode_superblock(*a, x);
        mdsim::encode_superblock(*b, y);
        EXPECT_EQ(std::memcmp(x, y, sizeof x), 0) << device;
        EXPECT_EQ(a->events, 2u) << device;
    }
}

TEST(superblock_machine, a_superblock_that_cannot_be_written_fails_the_change) {
    sim_machine m;
    m.create(mirror);
    // A directory in place of the device's file: the driver cannot record
    // the failure there.
    ASSERT_EQ(unlink(m.real("/mdsim/devices/b8:16").c_str()), 0);
    // The device of sdb, which has to be written when sda fails. A directory cannot be opened for
    // writing even by root, whom missing permissions would not stop; the file has to be unlinked
    // first because mkdir fails on an existing name.
    ASSERT_EQ(mkdir(m.real("/mdsim/devices/b8:16").c_str(), 0755), 0);
    const auto r = m.mdsim({"fail", m.root(), "md5", "sda"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mdsim: " + m.real("/mdsim/state") + ": cannot save the state: " +
                         m.real("/mdsim/devices/b8:16") + ": Is a directory\n");
    // The failed write must also leave the saved state as it was, so sda is not recorded as faulty
    // although the command had been given.
    EXPECT_EQ(m.mdsim({"state", m.root()}).out.find("faulty"), std::string::npos) << "nothing changed";
}

}  // namespace
