// SPDX-License-Identifier: GPL-2.0-or-later
// md clients on a machine: what they read of sysfs, /proc/partitions and
// /proc/diskstats comes from the machine, what they write (mdadm's run
// directory, a member's state) goes to it, and mdadm --detail says what it
// said on the real kernel for the same arrays.
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

const std::string captures = std::string(MDSIM_SYSFS_CAPTURES) + "/";
constexpr const char* mdadm = "/usr/sbin/mdadm";

// A mirror md0 of sda1 and sdb1, with their nodes.
constexpr const char* mirror = "node /dev/md0 9 0\nnode /dev/sda1 8 1\nnode /dev/sdb1 8 17\n"
                               "array md0 raid1 metadata=1.2 blocks=3072 disks=2\n"
                               "member sda1 dev=8:1 desc=0 role=0\nmember sdb1 dev=8:17 desc=1 role=1\n";

// python3's answer to script on a machine of the mirror, given mdsim and the
// machine's directory as its arguments.
program_result python_on_mirror(const std::string& script) {
    sim_machine m;
    m.create(mirror);
    return m.run({"/usr/bin/python3", "-c", script, MDSIM_CLI, m.root()});
}

// A recorded machine of the captures with the nodes mdadm looks for: /dev/mdN
// for each array, /dev/loopN for each member.
std::string with_nodes(const std::string& recorded) {
    std::string out = recorded;
    std::istringstream in(recorded);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("array md")) {
            const std::string name = line.substr(6, line.find(' ', 6) - 6);
            out += "node /dev/" + name + " 9 " + name.substr(2) + "\n";
        }
        const size_t dev = line.find(" dev=");
        if (line.starts_with("member ") && dev != std::string::npos) {
            const std::string numbers = line.substr(dev + 5, line.find(' ', dev + 5) - dev - 5);
            const size_t colon = numbers.find(':');
            out += "node /dev/" + line.substr(7, line.find(' ', 7) - 7) + " " + numbers.substr(0, colon) + " " +
                   numbers.substr(colon + 1) + "\n";
        }
    }
    return out;
}

// What superblocks and the block layer's sizes say, which the machine does
// not model (yet): creation and update times, names, UUIDs, event counts,
// and the array's size that BLKGETSIZE64 gives. Runs of blank lines left by
// them are one.
std::string masked(const std::string& detail) {
    std::string out;
    std::istringstream in(detail);
    bool blank = false;
    for (std::string line; std::getline(in, line);) {
        bool drop = false;
        for (const char* key : {"Creation Time :", "Update Time :", " Name :", " UUID :", " Events :", "Array Size :"})
            drop = drop || line.find(key) != std::string::npos;
        if (drop || (line.empty() && blank)) continue;
        blank = line.empty();
        out += line + "\n";
    }
    return out;
}

bool have_mdadm() { return access(mdadm, X_OK) == 0; }

struct detail_case {
    const char* capture;  // CASE.SNAPSHOT in sysfs-captures/
    const char* array;
};

class mdadm_detail : public testing::TestWithParam<detail_case> {};

// The captures not in the table differ for reasons outside the machine's
// sysfs: an inactive array's level (md11, from its member's superblock), a
// raid0's layout (md7: GET_ARRAY_INFO gives 0 where the kernel gives -1) and
// a resync's "clean" state (md14: GET_ARRAY_INFO drops MD_SB_CLEAN).
TEST_P(mdadm_detail, says_what_it_said_on_the_real_kernel) {
    if (!have_mdadm()) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps installs it)";
    const detail_case& c = GetParam();
    sim_machine m;
    m.create(with_nodes(read_file(captures + c.capture + ".scn")));
    const auto r = m.run({mdadm, "--detail", std::string("/dev/") + c.array});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(masked(r.out), masked(read_file(captures + c.capture + ".detail." + c.array))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    captures, mdadm_detail,
    testing::Values(detail_case{.capture = "multipath-090.end", .array = "md0"},
                    detail_case{.capture = "multipath-12.created", .array = "md1"},
                    detail_case{.capture = "raid1-090.created", .array = "md2"},
                    detail_case{.capture = "raid1-bitmap.two", .array = "md3"},
                    detail_case{.capture = "raid1-bitmap.two", .array = "md4"},
                    detail_case{.capture = "raid1-members.failed-spare-write-mostly", .array = "md5"},
                    detail_case{.capture = "raid1-members.failed-spare-write-mostly", .array = "md6"},
                    detail_case{.capture = "raid0-linear-raid5-raid10.four", .array = "md8"},
                    detail_case{.capture = "raid0-linear-raid5-raid10.four", .array = "md9"},
                    detail_case{.capture = "raid0-linear-raid5-raid10.four", .array = "md10"},
                    detail_case{.capture = "read-only.read-only-and-auto", .array = "md12"},
                    detail_case{.capture = "read-only.read-only-and-auto", .array = "md13"},
                    detail_case{.capture = "control.failed-16", .array = "md16"},
                    detail_case{.capture = "control.failed-16", .array = "md17"},
                    detail_case{.capture = "control.failed-19", .array = "md18"},
                    detail_case{.capture = "control.failed-19", .array = "md19"}),
    [](const testing::TestParamInfo<detail_case>& info) {
        std::string n = std::string(info.param.capture) + "_" + info.param.array;
        for (char& c : n)
            if (c == '-' || c == '.') c = '_';
        return n;
    });

bool private_namespaces() {
    return access("/usr/bin/unshare", X_OK) == 0 && run_program({"/usr/bin/unshare", "-rm", "true"}).exit_status == 0;
}

// Clients run in a private mount namespace whose /run, /sys and /dev are
// empty file systems (but for /dev/null; mount's own /run/mount goes): whatever
// got past the machine would show there.
TEST(closed_machine, md_clients_read_and_write_the_machine_alone) {
    if (!private_namespaces()) GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    if (!have_mdadm()) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps installs it)";
    sim_machine m;
    m.create(mirror);
    temp_dir dir;
    const std::string script =
        "mkdir \"$1/real-dev\" && mount --rbind /dev \"$1/real-dev\" && mount -t tmpfs none /dev &&\n"
        "touch /dev/null && mount --bind \"$1/real-dev/null\" /dev/null &&\n"
        "mount -t tmpfs none /sys && mount -t tmpfs none /run && rm -rf /run/mount || exit 99\n"
        "\"$2\" run \"$3\" -- sh -c '\n"
        "  cat /sys/block/md0/md/array_state /sys/block/md0/size /sys/dev/block/8:17/dev\n"
        "  readlink /sys/block/md0 /sys/dev/block/9:0 /sys/block/md0/md/dev-sda1/block\n"
        "  ls /sys/block /sys/block/md0/md/dev-sdb1\n"
        "  cat /proc/partitions\n"
        "  grep md0 /proc/diskstats\n"
        "  mdadm --detail /dev/md0 | grep -E \"State :|Devices :|active sync\"\n"
        "  mdadm --detail --scan --config=none\n"
        "  echo bogus > /sys/block/md0/md/dev-sda1/state || echo refused\n"
        "  echo faulty > /sys/block/md0/md/dev-sda1/state && cat /sys/block/md0/md/dev-sda1/state\n"
        "  cat /sys/block/md0/md/degraded\n"
        "  ls /run/mdadm'\n"
        "ls -A /run /sys /dev\n";
    // mdadm leaves some of its memory to the exit, which the leak checker a
    // sanitizer build preloads would report as the program's failure.
    program_options foreign;
    foreign.env = {"ASAN_OPTIONS=detect_leaks=0"};
    const auto r = run_program({"/usr/bin/unshare", "-rm", "sh", "-c", script, "sh", dir.path(), MDSIM_CLI, m.root()},
                               foreign);
    EXPECT_EQ(r.out,
              "clean\n6144\n8:17\n"
              "../devices/virtual/block/md0\n../../devices/virtual/block/md0\n../../../sda1\n"
              "/sys/block:\nmd0\nsda1\nsdb1\n\n"
              "/sys/block/md0/md/dev-sdb1:\n"
              "bad_blocks\nblock\nerrors\nnew_offset\noffset\nppl_sector\nppl_size\nrecovery_start\nsize\nslot\n"
              "state\nunacknowledged_bad_blocks\n"
              "major minor  #blocks  name\n\n   8        1       4096 sda1\n   8       17       4096 sdb1\n"
              "   9        0       3072 md0\n"
              "   9       0 md0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
              "      Raid Devices : 2\n     Total Devices : 2\n"
              "             State : clean \n"
              "    Active Devices : 2\n   Working Devices : 2\n    Failed Devices : 0\n     Spare Devices : 0\n"
              "       0       8        1        0      active sync   /dev/sda1\n"
              "       1       8       17        1      active sync   /dev/sdb1\n"
              "ARRAY /dev/md0 metadata=1.2 name=0 UUID=6630aebc:235e47c6:f9cf22df:9b5ce071\n"
              "refused\n"
              "faulty\n1\n"
              "map\n"
              "/dev:\nnull\n\n/run:\n\n/sys:\n")
        << r.err;
    // dash names any failed write so; the machine answered EINVAL.
    EXPECT_EQ(r.err, "sh: 9: echo: echo: I/O error\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(m.real("/run/mdadm/map")));
    EXPECT_NE(m.mdstat().find("md0 : active raid1 sdb1[1] sda1[0](F)\n"), std::string::npos) << m.mdstat();
}

// A stream of the program's own (tee's fopen) writes an attribute through
// the driver and fails as the kernel's would: the refusal is the write's.
TEST(attribute_streams, a_write_the_driver_refuses_fails_the_stream) {
    sim_machine m;
    m.create(mirror);
    const std::string state = "/sys/block/md0/md/dev-sda1/state";
    const auto r = m.run({"/bin/sh", "-c",
                          "printf bogus | tee " + state + " > /dev/null; echo $?\n"
                          "printf faulty | tee " + state + " > /dev/null; echo $?\ncat " + state});
    EXPECT_EQ(r.out, "1\n0\nfaulty\n");
    EXPECT_EQ(r.err, "tee: " + state + ": Invalid argument\n");
}

// An attribute held open is read anew from its start, as sysfs shows it at
// each read from offset 0; read on from where it stopped, it is at its end.
TEST(attribute_streams, an_open_attribute_reads_its_current_value_from_its_start) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed (tools/install-deps installs it)";
    const auto r = python_on_mirror(
        "import os, subprocess, sys\n"
        "fd = os.open('/sys/block/md0/md/dev-sda1/state', os.O_RDONLY)\n"
        "rw = os.open('/sys/block/md0/md/array_state', os.O_RDWR)\n"
        "print(os.read(fd, 64), os.read(rw, 64))\n"
        "subprocess.run([sys.argv[1], 'fail', sys.argv[2], 'md0', 'sda1'], check=True)\n"
        "print(os.read(fd, 64), os.pread(fd, 64, 0), os.pread(fd, 64, 3))\n"
        "subprocess.run([sys.argv[1], 'restore', sys.argv[2], 'md0', 'sda1'], check=True)\n"
        "os.lseek(fd, 0, os.SEEK_SET)\n"
        "print(os.read(fd, 64), os.read(fd, 64))\n"
        "os.write(rw, b'readonly')\n"
        "print(os.pread(rw, 64, 0))\n");
    EXPECT_EQ(r.out, "b'in_sync\\n' b'clean\\n'\n"
                     "b'' b'faulty\\n' b'lty\\n'\n"
                     "b'in_sync\\n' b''\n"
                     "b'readonly\\n'\n")
        << r.err;
}

// poll and select on attributes as on sysfs: POLLPRI|POLLERR once an
// attribute md.c notifies changed and until it is read from its start;
// never for one it does not notify (a member's size).
TEST(attribute_streams, a_poll_on_an_attribute_wakes_when_md_would_notify_it) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed (tools/install-deps installs it)";
    const auto r = python_on_mirror(
        "import os, select, subprocess, sys\n"
        "fd = os.open('/sys/block/md0/md/dev-sda1/state', os.O_RDONLY)\n"
        "size = os.open('/sys/block/md0/md/dev-sda1/size', os.O_RDONLY)\n"
        "p = select.poll()\n"
        "p.register(fd, select.POLLPRI | select.POLLERR)\n"
        "p.register(size, select.POLLPRI | select.POLLERR)\n"
        "print(p.poll(0))\n"
        "subprocess.run([sys.argv[1], 'fail', sys.argv[2], 'md0', 'sda1'], check=True)\n"
        "print([(f == fd, e) for f, e in p.poll(5000)])\n"
        "print(os.pread(fd, 64, 0), p.poll(0), select.select([], [], [fd], 0)[2])\n"
        "subprocess.run([sys.argv[1], 'restore', sys.argv[2], 'md0', 'sda1'], check=True)\n"
        "print(select.select([fd], [], [fd], 5)[2] == [fd])\n");
    EXPECT_EQ(r.out, "[]\n[(True, 10)]\nb'faulty\\n' [] []\nTrue\n") << r.err;
}

}  // namespace
