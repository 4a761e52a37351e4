// SPDX-License-Identifier: GPL-2.0-or-later
// zelmo-parsemd end to end: the real binary on simulated machines.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim_machine.h"

namespace {

// Runs the status printer as a separate process on simulated machines and compares its standard
// output, standard error and exit status with exact expectations. One group replays captured
// status files from a fixture directory against stored reports, and another uses small
// hand-written inputs. The rest covers output that cannot be written, a machine without a status
// file, and malformed or huge input. Every run gets its own sim_machine, so no case sees the
// status file of another.
const std::string fixtures = std::string(ZELMO_FIXTURES_DIR) + "/real-kernel";
const std::string expected_dir = PRINTER_EXPECTED_DIR;

// An unreadable directory gives an empty list rather than a failure here; the size check in
// all_are_checked catches that.
std::vector<std::string> capture_names() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(fixtures.c_str())) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // The suffix has 7 characters, so "012-x.mdstat" becomes "012-x", and a file named
            // only ".mdstat" is left out.
            if (name.size() > 7 && name.ends_with(".mdstat")) names.push_back(name.substr(0, name.size() - 7));
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting keeps the order of the tests the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// Lets a capture go without an .err file, which then means that standard error must be empty.
// Calling read_file directly would fail the test for the absent file.
std::string read_if_present(const std::string& path) {
    return access(path.c_str(), F_OK) == 0 ? read_file(path) : std::string();
}

program_result run_printer(sim_machine& machine) { return machine.run({ZELMO_PARSEMD}); }

class real_kernel_capture : public ::testing::TestWithParam<std::string> {};

// The parameter is a capture's name without its suffix; it selects the input among the fixtures
// and the .out and .err files among the expectations. All captures share one list of device nodes.
TEST_P(real_kernel_capture, report_is_exact) {
    sim_machine machine;
    machine.add_dev_nodes(fixtures + "/devices");
    machine.set_mdstat(read_file(fixtures + "/" + GetParam() + ".mdstat"));
    const program_result r = run_printer(machine);
    EXPECT_EQ(r.out, read_file(expected_dir + "/" + GetParam() + ".out"));
    EXPECT_EQ(r.err, read_if_present(expected_dir + "/" + GetParam() + ".err"));
    EXPECT_EQ(r.exit_status, 0);
}

// The test name is "c" and the first three characters of the capture, so "012-x" runs as "c012".
// googletest requires unique names, so no two captures may start with the same three characters.
INSTANTIATE_TEST_SUITE_P(captures, real_kernel_capture, ::testing::ValuesIn(capture_names()),
                         [](const auto& info) { return "c" + info.param.substr(0, 3); });

TEST(real_kernel_captures, all_are_checked) {
    EXPECT_GE(capture_names().size(), 40u);
}

struct report_case {
    const char* name;
    std::string mdstat;
    std::string out;
    std::string err;
};

// Members are printed by the slot in their second bracket, and the number after @ is their
// position on the line. In the second case 08:11 has slot 0 but comes second, hence
// "disk0(008:017) @1 = 1"; device numbers are read as hex and printed in decimal. A gap prints as
// a zero row, and there are only as many rows as members, so slot 2 of a two-member array does not
// appear. An event count of 2^64 - 1 shows as -1.
std::vector<report_case> report_cases() {
    return {
        {"no event count and no array", "Personalities : [multipath]\nunused devices: <none>\n",
         "There were -1 events\n", ""},
        {"failed member listed first", "Event: 7\nmd1 : active multipath [dev 08:21][1](F) [dev 08:11][0]\n",
         "There were 7 events\nmd1: level=6 disks=2 failed=1\ndisk0(008:017) @1 = 1\ndisk1(008:033) @0 = 3\n", ""},
        {"gap in the slots", "md0 : active multipath [dev 08:01][0] [dev 08:11][2]\n",
         "There were -1 events\nmd0: level=6 disks=2 failed=0\ndisk0(008:001) @0 = 1\ndisk1(000:000) @0 = 0\n", ""},
        {"unknown discipline", "md5 : active raid10 [dev 08:01][0]\n",
         "There were -1 events\nmd5: level=0 disks=0 failed=0\n", "md5: Unknown discipline <raid10>\n"},
        {"inactive arrays are not shown", "md3 : inactive raid1 [dev 08:01][0]\nmd4 : active linear [dev 08:02][0]\n",
         "There were -1 events\nmd4: level=5 disks=1 failed=0\ndisk0(008:002) @0 = 1\n", ""},
        {"arrays in ascending order", "md9 : active raid0 [dev 08:09][0]\nmd2 : active raid4 [dev 08:02][0]\n",
         "There were -1 events\nmd2: level=3 disks=1 failed=0\ndisk0(008:002) @0 = 1\n"
         "md9: level=1 disks=1 failed=0\ndisk0(008:009) @0 = 1\n",
         ""},
        {"wide numbers are written in full", "Event: 18446744073709551615\nmd255 : active raid1 [dev 1234:abcd][0]\n",
         "There were -1 events\nmd255: level=2 disks=1 failed=0\ndisk0(4660:43981) @0 = 1\n", ""},
        {"no final newline", "md0 : active raid1 [dev 08:01][0]", "There were -1 events\nmd0: level=2 disks=1 failed=0\ndisk0(008:001) @0 = 1\n", ""},
    };
}

TEST(report, is_exact) {
    for (const report_case& c : report_cases()) {
        SCOPED_TRACE(c.name);
        sim_machine machine;
        machine.set_mdstat(c.mdstat);
        const program_result r = run_printer(machine);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // A message about an unknown discipline does not change the status: it stays 0 as long as
        // both streams can be written.
        EXPECT_EQ(r.exit_status, 0);
    }
}

// All 40 members claim slot 0, so the last one, at position 39, is what row 0 shows. The disks
// count still says 40, but the rows stop at 32 and rows 1 to 31 are empty.
TEST(report, never_more_than_32_member_lines) {
    std::string line = "md0 : active raid1";
    for (int i = 0; i < 40; ++i) line += " [dev 08:01][0]";
    sim_machine machine;
    machine.set_mdstat(line + "\n");
    const program_result r = run_printer(machine);
    EXPECT_EQ(r.exit_status, 0);
    std::string expected = "There were -1 events\nmd0: level=2 disks=40 failed=0\ndisk0(008:001) @39 = 1\n";
    for (int j = 1; j < 32; ++j) expected += "disk" + std::to_string(j) + "(000:000) @0 = 0\n";
    EXPECT_EQ(r.out, expected);
}

// Where the report and the messages go, and what becomes of a report that
// cannot be written.
struct output_case {
    const char* name;
    // How sh starts the program ("$@"): FULL is a device that is always full,
    // DIR a scratch directory.
    const char* shell;
    // When false the machine gets no /proc/mdstat at all, which is different from an empty one.
    bool status_file;
    std::string mdstat;
    // Holds only what reaches the test's own pipe, so it is empty whenever the shell line sends
    // standard output elsewhere.
    std::string out;
    std::string err;
    int exit_status;
};

// Each array yields a heading and three member rows, about 97 bytes, so the report comes to more
// than 9600 bytes. That is meant to overflow the program's output buffer, so that writing fails
// before the final flush too.
std::string long_status_file() {
    std::string text;
    for (int n = 0; n < 100; ++n)
        text += "md" + std::to_string(n) + " : active raid1 [dev 08:01][0] [dev 08:11][1] [dev 08:21][2]\n";
    return text;
}

// A stream that cannot be written matters only if something was to be written to it: a full or
// closed standard error gives status 1 with a message pending and 0 without. With no status file
// the result is 255 and silence, whatever state standard output is in.
TEST(report, that_cannot_be_written_is_a_failure) {
    const std::string md0 = "md0 : active raid1 [dev 08:01][0]\n";
    const std::string md0_report = "There were -1 events\nmd0: level=2 disks=1 failed=0\ndisk0(008:001) @0 = 1\n";
    const std::string unknown = "md0 : active raid10 [dev 08:01][0]\n";
    const std::string unknown_report = "There were -1 events\nmd0: level=0 disks=0 failed=0\n";
    const std::string no_space = "zelmo-parsemd: write error: No space left on device\n";
    const std::string closed = "zelmo-parsemd: write error: Bad file descriptor\n";
    // With exec the shell is replaced by the command, so the status and signal seen are not those
    // of a waiting shell.
    const char* const into_full = "exec \"$@\" >\"$FULL\"";
    const char* const stdout_closed = "exec \"$@\" >&-";
    // A pipe whose reader is gone before the program starts, with SIGPIPE
    // ignored as a shell's trap leaves it.
    const char* const no_reader =
        "trap '' PIPE; mkfifo \"$DIR/fifo\" && exec 3<>\"$DIR/fifo\" 4>\"$DIR/fifo\" 3<&- && exec \"$@\" >&4 4>&-";
    // In the case without a reader, descriptor 3 opens the fifo for both reading and writing
    // first, because opening it for writing alone would block until a reader came. Descriptor 4
    // then opens at once, and closing 3 leaves a pipe nobody reads. With SIGPIPE ignored, a write
    // to it fails with EPIPE instead of killing the program, and the expected outcome is a quiet
    // status 0.
    const output_case cases[] = {
        {.name = "report into a full device", .shell = into_full, .status_file = true, .mdstat = md0,
         .out = "", .err = no_space, .exit_status = 1},
        {.name = "report longer than the output buffer into a full device", .shell = into_full,
         .status_file = true, .mdstat = long_status_file(), .out = "", .err = no_space, .exit_status = 1},
        {.name = "no status file and a full device", .shell = into_full, .status_file = false, .mdstat = "",
         .out = "", .err = "", .exit_status = 255},
        {.name = "closed standard output", .shell = stdout_closed, .status_file = true, .mdstat = md0,
         .out = "", .err = closed, .exit_status = 1},
        {.name = "report longer than the output buffer, closed standard output", .shell = stdout_closed,
         .status_file = true, .mdstat = long_status_file(), .out = "", .err = closed, .exit_status = 1},
        {.name = "no status file and closed standard output, nothing written", .shell = stdout_closed,
         .status_file = false, .mdstat = "", .out = "", .err = "", .exit_status = 255},
        {.name = "reader of the report gone", .shell = no_reader, .status_file = true, .mdstat = md0, .out = "",
         .err = "", .exit_status = 0},
        {.name = "reader's message into a full device", .shell = "exec \"$@\" 2>\"$FULL\"", .status_file = true,
         .mdstat = unknown, .out = unknown_report, .err = "", .exit_status = 1},
        {.name = "no message and a full standard error", .shell = "exec \"$@\" 2>\"$FULL\"", .status_file = true,
         .mdstat = md0, .out = md0_report, .err = "", .exit_status = 0},
        {.name = "reader's message, closed standard error", .shell = "exec \"$@\" 2>&-", .status_file = true,
         .mdstat = unknown, .out = unknown_report, .err = "", .exit_status = 1},
        {.name = "no message and closed standard error", .shell = "exec \"$@\" 2>&-", .status_file = true,
         .mdstat = md0, .out = md0_report, .err = "", .exit_status = 0},
    };
    // A device of our own that behaves as /dev/full (char 1:7).
    temp_dir scratch;
    const std::string full = scratch / "full";
    // Making a device node needs privileges that a test run may lack. The skip leaves the whole
    // test, including the cases that do not use the device.
    if (const std::string why = make_full_device(full); !why.empty()) GTEST_SKIP() << why;
    program_options options;
    options.env = {"FULL=" + full, "DIR=" + scratch.path()};
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_machine machine;
        if (c.status_file) machine.set_mdstat(c.mdstat);
        // The word after the script becomes $0 of the shell, so the words appended next are
        // exactly what "$@" expands to.
        std::vector<std::string> argv = {"/bin/sh", "-c", c.shell, "sh"};
        // The shell has to wrap the simulator's command, so the argument list is taken from
        // run_argv and started here instead of through machine.run. The redirections are in place
        // before the simulator starts and are inherited from there.
        for (const std::string& word : machine.run_argv({ZELMO_PARSEMD})) argv.push_back(word);
        const program_result r = run_program(argv, options);
        // The scratch directory is shared by all cases and mkfifo refuses an existing path. Most
        // cases make no fifo, so the result of the removal is ignored.
        std::remove((scratch / "fifo").c_str());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_EQ(r.signal, 0);
    }
}

TEST(report, missing_status_file_gives_no_output_and_status_255) {
    sim_machine machine;
    // No status file was set, yet run still works, because it creates the directory that mdsim run
    // asks for.
    const program_result r = run_printer(machine);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 255);
}

// Whatever the bytes, the report follows the rules and the program ends well.
TEST(report, survives_hostile_input) {
    std::string garbage;
    // A fixed seed makes the garbage the same in every run, so a failure can be repeated.
    uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte is taken from
        // bits 16 to 23.
        garbage += static_cast<char>(x >> 16);
    }
    std::string brackets;
    // Every third piece closes two brackets and the others open two, starting with a close, so the
    // nesting is wrong in both directions.
    for (int i = 0; i < 5000; ++i) brackets += i % 3 ? "[[md0 " : "]] ";
    const std::string md0 = "There were -1 events\nmd0: level=2 disks=1 failed=0\ndisk0(008:001) @0 = 1\n";
    const std::string md0_line = "md0 : active raid1 [dev 08:01][0]\n";
    struct hostile {
        const char* name;
        std::string bytes;
        std::string out;  // empty: only the rules that hold for any input are checked
    };
    // An exact report is expected only where the md0 line can still be recognised. NUL bytes
    // directly before "md0" share its line, so that case checks just the general rules; with a
    // newline between them the array must be reported. Leading blanks, even a megabyte of them,
    // must not hide it.
    const hostile inputs[] = {
        {"binary garbage", garbage, ""},
        {"NUL bytes", std::string(5000, '\0') + md0_line + std::string(5000, '\0'), ""},
        {"NUL bytes between lines", std::string(5000, '\0') + "\n" + md0_line + std::string(5000, '\0'), md0},
        {"megabyte line", std::string(1 << 20, 'x') + "\n" + md0_line, md0},
        {"megabyte of blanks", std::string(1 << 20, ' ') + md0_line, md0},
        {"megabyte of md tokens",
         [] {
             std::string s;
             while (s.size() < (1u << 20)) s += "md7 : active multipath x[1] ";
             return s;
         }(),
         ""},
        {"hundreds of digits",
         "Event: " + std::string(400, '9') + "\nmd" + std::string(400, '7') + " : active raid1 x[" +
             std::string(400, '3') + "]\n",
         ""},
        {"unbalanced brackets", brackets, ""},
        {"many empty lines", std::string(100000, '\n') + md0_line, md0},
    };
    for (const hostile& h : inputs) {
        SCOPED_TRACE(h.name);
        sim_machine machine;
        machine.set_mdstat(h.bytes);
        const program_result r = run_printer(machine);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.signal, 0);
        if (!h.out.empty()) {
            EXPECT_EQ(r.out, h.out);
        }
        EXPECT_TRUE(r.out.starts_with("There were ")) << r.out.substr(0, 200);
        // Sanitizer builds print their findings to standard error, and some of them let the
        // program go on to exit with 0, so the status alone would not reveal them.
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err.substr(0, 2000);
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 2000);
    }
}

}  // namespace
