// SPDX-License-Identifier: GPL-2.0-or-later
// md clients everyone has, run unchanged on simulated machines: the request
// probe of the conformance suite with records the driver cannot copy, mdadm
// on the fixture machines, the check_raid monitoring plugin, collectd's md
// plugin, and the node exporter, which no preload reaches, pointed at the
// machine's files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

namespace fs = std::filesystem;

const std::string fixtures = std::string(MDSIM_SCENARIOS_DIR) + "/fixtures/";
constexpr const char* mdadm = "/usr/sbin/mdadm";
constexpr const char* check_raid = "/usr/lib/nagios/plugins/check_raid";
constexpr const char* node_exporter = "/usr/bin/prometheus-node-exporter";
constexpr const char* collectd = "/usr/sbin/collectd";

// Records at addresses that are not mapped or not writable, sent by a real
// program through the preload: each is EFAULT, as the kernel answers (the
// conformance suite measures the same probe on Linux 6.1), and logged.
TEST(real_clients, records_the_driver_cannot_copy_are_efault) {
    sim_machine m;
    m.create("node /dev/loop0 7 0\nnode /dev/loop1 7 1\nnode /dev/md26 9 26\nnode /dev/md97 9 97\n"
             "array md26 raid1 blocks=4096\nmember loop0\nmember loop1\n");
    const auto r = m.run({MDSIM_REQUEST_PROBE, "/dev/md26", "version", "unmapped:version", "readonly:version",
                          "unmapped:array", "readonly:array", "unmapped:info", "readonly:info", "bitmap",
                          "unmapped:bitmap", "unmapped:adddisk", "unmapped:setarray", "unmapped:size64",
                          "readonly:size64", "selfcopy", "restart", "run", "nack"});
    EXPECT_EQ(r.out,
              "RAID_VERSION -> 0 - 0.90.3\n"
              "RAID_VERSION unmapped -> -1 EFAULT\n"
              "RAID_VERSION readonly -> -1 EFAULT\n"
              "GET_ARRAY_INFO unmapped -> -1 EFAULT\n"
              "GET_ARRAY_INFO readonly -> -1 EFAULT\n"
              "GET_DISK_INFO unmapped -> -1 EFAULT\n"
              "GET_DISK_INFO readonly -> -1 EFAULT\n"
              "GET_BITMAP_FILE -> 0 - pathname=\"\"\n"
              "GET_BITMAP_FILE unmapped -> -1 EFAULT\n"
              "ADD_NEW_DISK unmapped -> -1 EFAULT\n"
              "SET_ARRAY_INFO unmapped -> -1 EFAULT\n"
              "BLKGETSIZE64 unmapped -> -1 EFAULT\n"
              "BLKGETSIZE64 readonly -> -1 EFAULT\n"
              "process_vm_writev self -> 8 - abcdefg\n"
              "process_vm_writev self readonly -> -1 EFAULT\n"
              "process_vm_readv self unmapped -> -1 EFAULT\n"
              "process_vm_readv self across the end -> 4 -\n"
              "RESTART_ARRAY_RW -> -1 EBUSY\n"
              "RUN_ARRAY -> -1 EBUSY\n"
              "CLUSTERED_DISK_NACK -> -1 EINVAL\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    const auto none = m.run({MDSIM_REQUEST_PROBE, "/dev/md97", "version", "unmapped:info", "bitmap", "run",
                             "restart", "nack", "unmapped:adddisk", "unmapped:setarray"});
    EXPECT_EQ(none.out,
              "RAID_VERSION -> 0 - 0.90.3\n"
              "GET_DISK_INFO unmapped -> -1 ENODEV\n"
              "GET_BITMAP_FILE -> 0 - pathname=\"\"\n"
              "RUN_ARRAY -> -1 EINVAL\n"
              "RESTART_ARRAY_RW -> -1 ENODEV\n"
              "CLUSTERED_DISK_NACK -> -1 ENODEV\n"
              "ADD_NEW_DISK unmapped -> -1 EFAULT\n"
              "SET_ARRAY_INFO unmapped -> -1 EFAULT\n");
    const auto log = m.logged();
    ASSERT_EQ(log.size(), 22u) << "the block layer's requests are not logged";
    EXPECT_EQ(log[1], "md26 RAID_VERSION - -1 EFAULT");
    EXPECT_EQ(log[5], "md26 GET_DISK_INFO - -1 EFAULT") << "an unreadable record has no number";
    EXPECT_EQ(log[6], "md26 GET_DISK_INFO number=0 -1 EFAULT") << "read, then not written back";
    EXPECT_EQ(log[13], "md26 CLUSTERED_DISK_NACK - -1 EINVAL");
}

bool private_namespaces() {
    return access("/usr/bin/unshare", X_OK) == 0 && run_program({"/usr/bin/unshare", "-rm", "true"}).exit_status == 0;
}

// Runs COMMAND on the machine in private user and mount namespaces whose
// /sys and /run are empty: mdadm reads sysfs and writes /run/mdadm/map, and
// nothing of the host's may answer for the machine or be changed.
program_result closed_run(const sim_machine& m, const std::vector<std::string>& command) {
    std::vector<std::string> argv{"/usr/bin/unshare", "-rm", "sh", "-c",
                                  "mount -t tmpfs none /sys && mount -t tmpfs none /run || exit 99\nexec \"$@\"", "sh",
                                  MDSIM_CLI, "run", m.root(), "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    // mdadm leaves memory to its exit, which a sanitizer build's leak checker would report.
    program_options quiet;
    quiet.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return run_program(argv, quiet);
}

// mdadm --stop, --assemble and --incremental one after another on one
// machine, as the conformance suite measured them on Linux 6.1 (case
// mdadm-stop-assemble): each message and exit status, and the machine at
// the end. A stop takes the array and its node away and leaves the
// superblocks, from which the arrays are put together again.
TEST(real_clients, mdadm_stops_and_assembles_arrays_from_their_superblocks) {
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    if (!private_namespaces()) GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    std::string scenario;
    for (int n = 0; n <= 6; ++n)
        scenario += "node /dev/loop" + std::to_string(n) + " 7 " + std::to_string(n) + "\ndevice 7:" + std::to_string(n) +
                    " size=4M\n";
    scenario +=
        "node /dev/md41 9 41\nnode /dev/md42 9 42\nnode /dev/md43 9 43\n"
        "array md41 raid1 blocks=3072 disks=2 name=zelmo:41 uuid=01234567:89abcdef:01234567:89abcdef\n"
        "member loop0\nmember loop1\n"
        "array md42 multipath metadata=0.90 blocks=4032 disks=2 events=1\nmember loop2\nmember loop3\n"
        "array md43 raid5 blocks=4096 disks=3 chunk=512 name=zelmo:43\nmember loop4\nmember loop5\nmember loop6\n";
    sim_machine m;
    m.create(scenario);
    // A configuration file that names md41 alone, and where to look.
    const std::string conf = m.root() + "/mdadm.conf";
    write_file(conf, "DEVICE /dev/loop*\nARRAY /dev/md41 UUID=01234567:89abcdef:01234567:89abcdef\n");
    const struct {
        std::vector<std::string> args;
        const char* err;
        int status;
    } steps[] = {
        {{"--stop", "/dev/md41"}, "mdadm: stopped /dev/md41\n", 0},
        {{"--stop", "/dev/md41"}, "mdadm: error opening /dev/md41: No such file or directory\n", 1},
        {{"--assemble", "--homehost=zelmo", "/dev/md41", "/dev/loop0", "/dev/loop1"},
         "mdadm: /dev/md41 has been started with 2 drives.\n", 0},
        {{"--stop", "/dev/md42"}, "mdadm: stopped /dev/md42\n", 0},
        {{"--assemble", "--homehost=zelmo", "/dev/md42", "/dev/loop2", "/dev/loop3"},
         "mdadm: /dev/md42 has been started with 2 drives.\n", 0},
        {{"--stop", "/dev/md43"}, "mdadm: stopped /dev/md43\n", 0},
        {{"--assemble", "--homehost=zelmo", "/dev/md43", "/dev/loop4", "/dev/loop5"},
         "mdadm: /dev/md43 assembled from 2 drives - need all 3 to start it (use --run to insist).\n", 1},
        {{"--assemble", "--homehost=zelmo", "--run", "/dev/md43", "/dev/loop4", "/dev/loop5"},
         "mdadm: /dev/md43 has been started with 2 drives (out of 3).\n", 0},
        {{"--stop", "/dev/md41"}, "mdadm: stopped /dev/md41\n", 0},
        {{"--incremental", "--homehost=zelmo", "/dev/loop0"},
         "mdadm: /dev/loop0 attached to /dev/md/41, not enough to start safely.\n", 0},
        {{"--incremental", "--homehost=zelmo", "/dev/loop1"},
         "mdadm: /dev/loop1 attached to /dev/md/41, which has been started.\n", 0},
        {{"--stop", "/dev/md41"}, "mdadm: stopped /dev/md41\n", 0},
        {{"--assemble", "--scan", "--config=" + conf}, "mdadm: /dev/md41 has been started with 2 drives.\n", 0},
    };
    for (const auto& step : steps) {
        std::vector<std::string> command{mdadm};
        command.insert(command.end(), step.args.begin(), step.args.end());
        const auto r = closed_run(m, command);
        const std::string what = step.args[0] + " " + step.args.back();
        // The nodes mdadm makes go to group disk (its default owner), which
        // the private user namespace does not map: chown fails there, as it
        // would not for the superuser of the machine.
        std::string err = r.err;
        for (const char* line : {"chown: Invalid argument\n", "chown /dev/md: Invalid argument\n"})
            if (const size_t at = err.find(line); at != std::string::npos) err.erase(at, std::strlen(line));
        EXPECT_EQ(err, step.err) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.exit_status, step.status) << what;
    }
    EXPECT_EQ(m.mdstat(),
              "Personalities : [multipath] [linear] [raid0] [raid1] [raid10] [raid6] [raid5] [raid4] \n"
              "md41 : active raid1 loop0[0] loop1[1]\n      3072 blocks super 1.2 [2/2] [UU]\n      \n"
              "md43 : active raid5 loop4[0] loop5[1]\n"
              "      4096 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [UU_]\n      \n"
              "md42 : active multipath loop2[0] loop3[1]\n      4032 blocks [2/2] [UU]\n      \n"
              "unused devices: <none>\n");
    // loop6, left out of md43, still holds the superblock of the array it was stopped in.
    const std::string state = m.mdsim({"state", m.root()}).out;
    EXPECT_NE(state.find("array md43 raid5 metadata=1.2 blocks=4096 disks=3 stopped"), std::string::npos) << state;
    EXPECT_NE(state.find("member loop6 dev=7:6 desc=2 role=2"), std::string::npos) << state;
}

struct array_entry {
    std::string name, personality, first_member;
};

// The arrays of a scenario with their first member, from its text.
std::vector<array_entry> arrays_of(const std::string& scenario) {
    std::vector<array_entry> out;
    std::istringstream in(scenario);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, personality;
        words >> kind >> name >> personality;
        if (kind == "array") out.push_back({name, personality, ""});
        if (kind == "member" && !out.empty() && out.back().first_member.empty()) out.back().first_member = name;
    }
    return out;
}

class mdadm_on_fixtures : public ::testing::TestWithParam<std::string> {};

// --detail, --fail and --remove of the first member, --detail again, on the
// linear, raid0, raid1 and multipath arrays of each fixture machine (the
// first two of each): mdadm ends by an exit status, never by a signal,
// whatever the answers it gets. (Its output is the kernel's once the
// machine has /sys/block.)
TEST_P(mdadm_on_fixtures, ends_by_its_exit_status) {
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    if (!private_namespaces()) GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    const std::string scenario = read_file(fixtures + GetParam() + ".scn");
    sim_machine m;
    m.create(scenario);
    int tried = 0;
    for (const auto& a : arrays_of(scenario)) {
        if (a.personality != "linear" && a.personality != "raid0" && a.personality != "raid1" &&
            a.personality != "multipath")
            continue;
        if (++tried > 2) break;
        const std::string node = "/dev/" + a.name, member = "/dev/" + a.first_member;
        if (!fs::exists(m.real(node))) m.add_node(node, 9, std::stoi(a.name.substr(2)));
        // mdadm 4.2 reads array_state from sysfs for a clean raid0 or linear
        // array and dereferences a null pointer without it.
        const bool sysfs = closed_run(m, {"test", "-e", "/sys/block/" + a.name + "/md/array_state"}).exit_status == 0;
        const bool detail = sysfs || (a.personality != "linear" && a.personality != "raid0");
        const std::vector<std::vector<std::string>> commands = {
            {mdadm, "--detail", node},
            {mdadm, node, "--fail", member},
            {mdadm, node, "--remove", member},
            {mdadm, "--detail", node},
        };
        for (const auto& c : commands) {
            if (c[1] == "--detail" && !detail) continue;
            const auto r = closed_run(m, c);
            const std::string what = GetParam() + ": " + c[1] + " " + c[2];
            EXPECT_EQ(r.signal, 0) << what << "\n" << r.err;
            EXPECT_FALSE(r.timed_out) << what;
            EXPECT_NE(r.exit_status, 99) << what << ": the namespace could not be set up";
            EXPECT_EQ(r.err.find("mdsim"), std::string::npos) << what << ": " << r.err;
        }
    }
}

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fixtures))
        if (e.path().extension() == ".scn") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(fixtures, mdadm_on_fixtures, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

// mdadm --add and --re-add on running arrays, after --fail and --remove,
// with the messages and exit statuses mdadm 4.2 gives on Linux 6.1 (the
// conformance suite's case mdadm-add): a removed member comes back in its
// slot only where a bitmap covers what it missed; --add writes a new
// superblock and the device joins as a spare that recovers; devices that
// are claimed, too small or refused by the personality are errors.
TEST(real_clients, mdadm_adds_and_re_adds_as_on_the_kernel) {
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    if (!private_namespaces()) GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    std::string scenario;
    for (int n : {41, 43, 44, 45, 46}) scenario += "node /dev/md" + std::to_string(n) + " 9 " + std::to_string(n) + "\n";
    for (int n = 0; n <= 13; ++n) scenario += "node /dev/loop" + std::to_string(n) + " 7 " + std::to_string(n) + "\n";
    scenario += "node /dev/loop18 7 18\ndevice 7:12 size=4M\ndevice 7:13 size=4M\ndevice 7:18 size=1M\n";
    const auto two = [](int first) {
        return "member loop" + std::to_string(first) + " size=4M\nmember loop" + std::to_string(first + 1) + " size=4M\n";
    };
    scenario += "array md41 multipath blocks=3072 disks=2\n" + two(0) + "array md43 raid1 blocks=3072 disks=2\n" + two(4) +
                "array md44 raid1 blocks=3072 disks=2 bitmap=\"1/1 pages [4KB], 65536KB chunk\"\n" + two(6) +
                "array md45 raid1 metadata=0.90 blocks=4032 disks=2\n" + two(8) +
                "array md46 linear blocks=6144 disks=2 chunk=0\n" + two(10);
    sim_machine m;
    m.create(scenario);
    const auto fail_remove = [](const std::string& md, const std::string& dev) {
        return "mdadm: set " + dev + " faulty in " + md + "\nmdadm: hot removed " + dev + " from " + md + "\n";
    };
    const auto not_possible = [](const std::string& md, const std::string& dev) {
        return "mdadm: --re-add for " + dev + " to " + md + " is not possible\n";
    };
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status;
    } steps[] = {
        {{"/dev/md41", "--fail", "/dev/loop0", "--remove", "/dev/loop0"}, fail_remove("/dev/md41", "/dev/loop0"), 0},
        {{"/dev/md41", "--re-add", "/dev/loop0"}, not_possible("/dev/md41", "/dev/loop0"), 1},
        {{"/dev/md41", "--add", "/dev/loop12"}, "mdadm: added /dev/loop12\n", 0},
        {{"/dev/md43", "--fail", "/dev/loop4", "--remove", "/dev/loop4"}, fail_remove("/dev/md43", "/dev/loop4"), 0},
        {{"/dev/md43", "--re-add", "/dev/loop4"}, not_possible("/dev/md43", "/dev/loop4"), 1},
        {{"/dev/md43", "--add", "/dev/loop4"}, "mdadm: added /dev/loop4\n", 0},
        {{"/dev/md44", "--fail", "/dev/loop6", "--remove", "/dev/loop6"}, fail_remove("/dev/md44", "/dev/loop6"), 0},
        {{"/dev/md44", "--re-add", "/dev/loop6"}, "mdadm: re-added /dev/loop6\n", 0},
        {{"/dev/md45", "--fail", "/dev/loop8", "--remove", "/dev/loop8"}, fail_remove("/dev/md45", "/dev/loop8"), 0},
        {{"/dev/md45", "--re-add", "/dev/loop8"}, not_possible("/dev/md45", "/dev/loop8"), 1},
        {{"/dev/md45", "--add", "/dev/loop8"}, "mdadm: added /dev/loop8\n", 0},
        {{"/dev/md43", "--add", "/dev/loop1"}, "mdadm: Cannot open /dev/loop1: Device or resource busy\n", 1},
        {{"/dev/md43", "--add", "/dev/loop5"}, "mdadm: Cannot open /dev/loop5: Device or resource busy\n", 1},
        {{"/dev/md43", "--add", "/dev/loop18"}, "mdadm: /dev/loop18 not large enough to join array\n", 1},
        {{"/dev/md46", "--add", "/dev/loop13"}, "mdadm: add new device failed for /dev/loop13 as 2: Invalid argument\n",
         1},
    };
    for (const auto& step : steps) {
        std::vector<std::string> command{mdadm};
        command.insert(command.end(), step.args.begin(), step.args.end());
        const auto r = closed_run(m, command);
        std::string what = "mdadm";
        for (const auto& a : step.args) what += " " + a;
        ASSERT_NE(r.exit_status, 99) << what << ": the namespace could not be set up";
        EXPECT_EQ(r.err, step.err) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.exit_status, step.status) << what;
    }
    const std::string mdstat = m.mdstat();
    for (const char* line : {"md41 : active multipath loop12[2] loop1[1]", "md43 : active raid1 loop4[2] loop5[1]",
                             "md44 : active raid1 loop6[0] loop7[1]", "md45 : active raid1 loop8[0] loop9[1]",
                             "md46 : active linear loop11[1] loop10[0]"})
        EXPECT_NE(mdstat.find(line), std::string::npos) << line << "\n" << mdstat;
}

// The raid0 and linear arrays' --detail, which mdadm 4.2 can give only with
// the machine's sysfs.
TEST(real_clients, mdadm_detail_of_raid0_and_linear_ends_by_its_exit_status) {
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    if (!private_namespaces()) GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    sim_machine m;
    m.create(read_file(fixtures + "05a_raid0_linear.scn") + "node /dev/md11 9 11\nnode /dev/md12 9 12\n");
    if (closed_run(m, {"test", "-e", "/sys/block/md11/md/array_state"}).exit_status != 0)
        GTEST_SKIP() << "the machine has no /sys/block/md11/md/array_state, without which mdadm 4.2 dereferences a "
                        "null pointer for a clean raid0 or linear array";
    for (const char* node : {"/dev/md11", "/dev/md12"}) {
        const auto r = closed_run(m, {mdadm, "--detail", node});
        EXPECT_EQ(r.signal, 0) << node << "\n" << r.err;
        EXPECT_EQ(r.exit_status, 0) << node << "\n" << r.err;
    }
}

// check_raid (monitoring-plugins-contrib) reads /proc/mdstat alone; -p
// mdstat keeps its other plugins (hardware controllers, device-mapper) from
// looking at the host.
struct check_step {
    std::vector<std::string> change;  // mdsim arguments after ROOT, or none
    int status;
    const char* line;
};

TEST(real_clients, check_raid_follows_the_machine_from_ok_to_critical) {
    if (access(check_raid, X_OK) != 0)
        GTEST_SKIP() << check_raid << " is not installed (monitoring-plugins-contrib, tools/install-deps)";
    const std::string spare = read_file(fixtures + "04c_r1_with_spare.scn");
    std::string held = spare;
    held.replace(held.find("blocks=130048"), 13, "blocks=130048 recovery=held");
    const struct {
        const char* what;
        std::string scenario;
        std::vector<check_step> steps;
    } cases[] = {
        {.what = "a mirror with a spare",
         .scenario = spare,
         .steps = {{.change = {}, .status = 0, .line = "OK: mdstat:[md6(127.00 MiB raid1):UU]"},
                   {.change = {"fail", "md6", "loop0"},
                    .status = 1,
                    .line = "WARNING: mdstat:[md6(127.00 MiB raid1):hot-spare failure:loop0:UU]"},
                   {.change = {"fail", "md6", "loop1"},
                    .status = 2,
                    .line = "CRITICAL: mdstat:[md6(127.00 MiB raid1):F:loop0,loop1:U_]"}}},
        {.what = "a recovery onto the spare",
         .scenario = held,
         .steps = {{.change = {"fail", "md6", "loop0"},
                    .status = 1,
                    .line = "WARNING: mdstat:[md6(127.00 MiB raid1):_U (recovery:0.0% 1000K/sec ETA: 2.1min)]"},
                   {.change = {"finish", "md6"},
                    .status = 1,
                    .line = "WARNING: mdstat:[md6(127.00 MiB raid1):hot-spare failure:loop0:UU]"},
                   {.change = {"remove", "md6", "loop0"}, .status = 0, .line = "OK: mdstat:[md6(127.00 MiB raid1):UU]"},
                   {.change = {"fail", "md6", "loop2"},
                    .status = 2,
                    .line = "CRITICAL: mdstat:[md6(127.00 MiB raid1):F:loop2:_U]"}}},
        {.what = "a first resync",
         .scenario = read_file(fixtures + "04a_r1_resync.scn"),
         .steps = {{.change = {},
                    .status = 1,
                    .line = "WARNING: mdstat:[md5(127.00 MiB raid1):UU (resync:3.1% 1365K/sec ETA: 1.5min)]"}}},
        {.what = "a multipath array losing a path",
         .scenario = read_file(fixtures + "02a_mp12_3paths.scn"),
         .steps = {{.change = {}, .status = 0, .line = "OK: mdstat:[md1(15.00 MiB multipath):UUU]"},
                   {.change = {"fail", "md1", "loop0"},
                    .status = 2,
                    .line = "CRITICAL: mdstat:[md1(15.00 MiB multipath):F:loop0:UU_]"}}},
    };
    // perl leaves its memory to the exit, which the leak checker a sanitizer
    // build preloads into every program would report.
    program_options quiet;
    quiet.env = {"ASAN_OPTIONS=detect_leaks=0"};
    for (const auto& c : cases) {
        sim_machine m;
        m.create(c.scenario);
        int n = 0;
        for (const auto& s : c.steps) {
            ++n;
            if (!s.change.empty()) {
                std::vector<std::string> args{s.change[0], m.root()};
                args.insert(args.end(), s.change.begin() + 1, s.change.end());
                const auto changed = m.mdsim(args);
                EXPECT_EQ(changed.exit_status, 0) << c.what << " step " << n << ": " << changed.err;
            }
            const auto r = m.run({check_raid, "-p", "mdstat"}, quiet);
            EXPECT_EQ(r.exit_status, s.status) << c.what << " step " << n << "\n" << r.out << r.err;
            EXPECT_EQ(r.out.substr(0, r.out.find('\n')), s.line) << c.what << " step " << n;
            EXPECT_EQ(r.err, "") << c.what << " step " << n;
        }
    }
}

// A port of the loopback interface that nothing listens on now.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    if (fd >= 0) close(fd);
    return ok ? ntohs(a.sin_port) : -1;
}

// The exporter's md lines, as an HTTP client reads them; "" while it does not answer.
std::string md_metrics(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) close(fd);
    std::istringstream in(reply);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("node_md_disks{") || line.starts_with("node_md_state{device=\"md1\",state=\"active\"}"))
            out += line + "\n";
    return out;
}

// The node exporter makes its own system calls (a Go program): no preload
// reaches it. Pointed at the machine's status text, which the machine keeps
// current at every change (--path.procfs=ROOT/mdsim), it follows the machine.
TEST(real_clients, the_node_exporter_reads_the_machines_status_text) {
    if (access(node_exporter, X_OK) != 0)
        GTEST_SKIP() << node_exporter << " is not installed (prometheus-node-exporter, tools/install-deps)";
    sim_machine m;
    m.create(read_file(fixtures + "02a_mp12_3paths.scn"));
    const int port = free_port();
    ASSERT_GT(port, 0);
    program_options options;
    options.hang_limit = std::chrono::seconds(120);
    started_program exporter({node_exporter, "--path.procfs=" + m.root() + "/mdsim", "--path.sysfs=" + m.root() + "/sys",
                              "--path.rootfs=" + m.root(), "--collector.disable-defaults", "--collector.mdadm",
                              "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                             options);
    ASSERT_TRUE(exporter.started());
    const auto scrape = [&] {
        std::string got;
        for (int i = 0; i < 600 && (got = md_metrics(port)).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return got;
    };
    EXPECT_EQ(scrape(),
              "node_md_disks{device=\"md1\",state=\"active\"} 3\n"
              "node_md_disks{device=\"md1\",state=\"failed\"} 0\n"
              "node_md_disks{device=\"md1\",state=\"spare\"} 0\n"
              "node_md_state{device=\"md1\",state=\"active\"} 1\n");
    ASSERT_EQ(m.mdsim({"fail", m.root(), "md1", "loop0"}).exit_status, 0);
    EXPECT_EQ(scrape(),
              "node_md_disks{device=\"md1\",state=\"active\"} 2\n"
              "node_md_disks{device=\"md1\",state=\"failed\"} 1\n"
              "node_md_disks{device=\"md1\",state=\"spare\"} 0\n"
              "node_md_state{device=\"md1\",state=\"active\"} 1\n");
    exporter.send_signal(SIGTERM);
    exporter.finish();
}

// collectd's md plugin finds the arrays in /proc/diskstats and counts their
// members by GET_ARRAY_INFO; one read of every plugin (-T), stored as CSV.
TEST(real_clients, collectd_counts_the_members_of_the_machines_arrays) {
    if (access(collectd, X_OK) != 0) GTEST_SKIP() << collectd << " is not installed (collectd-core, tools/install-deps)";
    sim_machine m;
    m.create("node /dev/sda1 8 1\nnode /dev/sdb1 8 17\nnode /dev/md0 9 0\n"
             "array md0 multipath metadata=0.90\nmember sda1\nmember sdb1\n");
    temp_dir work;
    write_file(work / "collectd.conf", "Hostname \"sim\"\nFQDNLookup false\nBaseDir \"" + work.path() +
                                           "\"\nPIDFile \"" + work.path() + "/pid\"\n"
                                           "TypesDB \"/usr/share/collectd/types.db\"\n"
                                           "LoadPlugin md\nLoadPlugin csv\n<Plugin csv>\n  DataDir \"" +
                                           work.path() + "/csv\"\n  StoreRates false\n</Plugin>\n");
    // The last value of each count, "active=2 failed=0 missing=0 spare=0".
    // collectd -T stops its write threads at its exit, which may drop values
    // still queued on a busy machine: a run that wrote fewer than the four
    // counts is made again (a few times at most).
    const auto counts = [&] {
        std::map<std::string, std::string> found;
        for (int attempt = 0; attempt < 5 && found.size() < 4; ++attempt) {
            found.clear();
            fs::remove_all(work / "csv");
            program_options foreign;
            foreign.env = {"ASAN_OPTIONS=detect_leaks=0"};  // its own memory left to the exit is not the layer's
            const auto r = m.run({collectd, "-C", work / "collectd.conf", "-T"}, foreign);
            EXPECT_EQ(r.exit_status, 0) << r.err;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(work / "csv/sim/md-0", ec)) {
                const std::string name = e.path().filename().string();  // md_disks-active-DATE
                const std::string kind = name.substr(9, name.find('-', 9) - 9);
                std::istringstream in(read_file(e.path().string()));
                std::string line, last;
                while (std::getline(in, line)) last = line;
                found[kind] = last.substr(last.find(',') + 1, last.find('.', last.find(',')) - last.find(',') - 1);
            }
        }
        std::string out;
        for (const auto& [kind, value] : found) out += (out.empty() ? "" : " ") + kind + "=" + value;
        return out;
    };
    EXPECT_EQ(counts(), "active=2 failed=0 missing=0 spare=0");
    ASSERT_EQ(m.mdsim({"fail", m.root(), "md0", "sda1"}).exit_status, 0);
    EXPECT_EQ(counts(), "active=1 failed=1 missing=0 spare=0");
}

// The monitor daemon (mdadm --monitor, not --oneshot) on the machine while
// the failure simulator fails its paths: its program hears of each Fail.
TEST(real_clients, mdadm_monitor_hears_the_failure_simulator_fail_each_path) {
    sim_machine m;
    m.create("dir /var/run/zelmo\nnode /var/run/zelmo/md1 9 1\nnode /dev/md1 9 1\n"
             "node /dev/loop0 7 0\nnode /dev/loop1 7 1\nnode /dev/loop2 7 2\n"
             "array md1 multipath metadata=1.2 blocks=15360\nmember loop0\nmember loop1\nmember loop2\n");
    temp_dir work;
    const std::string events = work / "events";
    write_file(work / "event", "#!/bin/sh\necho \"$1 $2 $3\" >> '" + events + "'\n");
    ASSERT_EQ(chmod((work / "event").c_str(), 0755), 0);
    program_options options;
    options.hang_limit = std::chrono::seconds(120);
    started_program monitor(m.run_argv({mdadm, "--monitor", "--scan", "--delay=1", "--config=/dev/null",
                                        "--program=" + work / "event"}),
                            options);
    ASSERT_TRUE(monitor.started());
    const auto heard = [&](const std::string& line) {
        for (int i = 0; i < 1200; ++i) {
            std::error_code ec;
            if (fs::exists(events, ec) && read_file(events).find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(heard("NewArray /dev/md1 \n")) << "the monitor did not start: " << monitor.err_so_far();
    // Passes 50 ms apart: two paths fail, the last is kept.
    program_options fast;
    fast.env = {"MDSIM_SLEEP_SCALE=0.01"};
    fast.hang_limit = std::chrono::seconds(120);
    started_program simfail(m.run_argv({ZELMO_SIMFAIL}), fast);
    EXPECT_TRUE(heard("Fail /dev/md1 /dev/loop0\n"));
    EXPECT_TRUE(heard("Fail /dev/md1 /dev/loop1\n"));
    simfail.send_signal(SIGTERM);
    EXPECT_EQ(simfail.finish().exit_status, 0);
    monitor.send_signal(SIGTERM);
    monitor.finish();
    EXPECT_EQ(read_file(events), "NewArray /dev/md1 \nFail /dev/md1 /dev/loop0\nFail /dev/md1 /dev/loop1\n");
}

}  // namespace
