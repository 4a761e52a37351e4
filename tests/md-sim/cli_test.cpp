// SPDX-License-Identifier: GPL-2.0-or-later
// The mdsim command: running programs inside a machine and its errors.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

// The first two checks pin down how an end is reported: sh exiting with 7 gives exit_status 7,
// while a death by signal gives the signal's number and exit_status -1, so the two cannot be
// confused.
TEST(mdsim_run, the_program_keeps_its_own_exit_status_and_signals) {
    sim_machine m;
    EXPECT_EQ(m.run({"sh", "-c", "exit 7"}).exit_status, 7);
    // The shell in the machine expands $$ to its own process id and so kills itself; 15 is
    // SIGTERM.
    const auto killed = m.run({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.signal, 15);
    EXPECT_EQ(killed.exit_status, -1);
    // No process of mdsim stands between: the program is mdsim's process itself.
    const auto r = m.run({"sh", "-c", "tr '\\0' ' ' < /proc/$$/cmdline"});
    // The kernel ends every argument in cmdline with a NUL, the last one too. tr turns each into a
    // space, which is why the expected text has a trailing space. $$ stays literal here because
    // cmdline holds the script as it was passed, before the shell expanded it.
    EXPECT_EQ(r.out, "sh -c tr '\\0' ' ' < /proc/$$/cmdline ");
    // ROOT is passed as the test has it, but the program must see the resolved path, so a root
    // reached through a symbolic link still gives one fixed value.
    const auto env = m.mdsim({"run", m.root(), "printenv", "MDSIM_ROOT"});
    EXPECT_EQ(env.out, std::filesystem::canonical(m.root()).string() + "\n");
}

// LD_PRELOAD is printed from inside the machine, so what is compared is what the program really
// receives, after mdsim has merged its own library with the caller's list.
TEST(mdsim_run, its_preload_comes_first_and_the_callers_after) {
    sim_machine m;
    m.create("");
    const std::string ours = std::filesystem::canonical(MDSIM_PRELOAD).string();
    // A build under a sanitizer puts that runtime in front of the preload. The macro must expand
    // to a string literal, since it is joined to " " at compile time; when it is the empty literal
    // only our library is expected, with no leading space.
    const std::string first = std::string(ZELMO_SANITIZER_PRELOAD).empty() ? ours : ZELMO_SANITIZER_PRELOAD " " + ours;
    // The dynamic linker takes both colons and spaces as separators, so the caller's list may mix
    // them. In the third row a colon, two spaces and a trailing colon come out as three names with
    // one space between them, and no empty entry is left at the end.
    const struct {
        std::optional<std::string> caller;  // nullopt: LD_PRELOAD unset
        std::string expected;
    } cases[] = {
        {.caller = std::nullopt, .expected = first},
        {.caller = "", .expected = first},
        {.caller = "/nonexistent/a.so:/nonexistent/b.so  /nonexistent/c.so:",
         .expected = first + " /nonexistent/a.so /nonexistent/b.so /nonexistent/c.so"},
        // What the caller preloaded already is not repeated.
        {.caller = "/nonexistent/a.so " + first + ":/nonexistent/b.so",
         .expected = first + " /nonexistent/a.so /nonexistent/b.so"},
    };
    for (const auto& c : cases) {
        program_options options;
        // An empty LD_PRELOAD and an unset one are different environments, so they are set up in
        // different ways. Unsetting also keeps out a value that the test program itself was
        // started with.
        if (c.caller) options.env = {"LD_PRELOAD=" + *c.caller};
        else options.unset_env = {"LD_PRELOAD"};
        const auto r = m.mdsim({"run", m.root(), "--", "printenv", "LD_PRELOAD"}, options);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected + "\n") << c.caller.value_or("unset");
    }
}

// A program that is not found gives 127, as in a shell. The refusals further down give 126, the
// shell's status for a program that was found but could not be run.
TEST(mdsim_run, a_missing_program_is_reported) {
    sim_machine m;
    const auto r = m.run({"/nonexistent/program"});
    EXPECT_EQ(r.exit_status, 127);
    EXPECT_EQ(r.err, "mdsim: cannot run /nonexistent/program: No such file or directory\n");
}

// ---- What would run outside the machine is refused

// A copy of mdsim beside a preload library of our making, where mdsim looks
// for it in a build tree (lib/ of the build, beside its own directory).
struct relocated_mdsim {
    // Members are initialised in the order they are declared, and both paths below are built from
    // this directory, so it has to stay first.
    temp_dir dir;
    std::string cli = dir / "md-sim/mdsim";
    // The tests compare this path with the one in mdsim's messages, so symbolic links in the
    // temporary directory's own path are resolved first. The library itself is not made here: a
    // test writes the content it wants to this path before it runs the copy.
    std::string preload = std::filesystem::canonical(dir.path()).string() + "/lib/libmdsim-preload.so";
    relocated_mdsim() {
        // Both directories have to exist before the copy is made and before a test writes the
        // library. Only mdsim goes into place here.
        std::filesystem::create_directories(dir / "md-sim");
        std::filesystem::create_directories(dir / "lib");
        std::filesystem::copy_file(MDSIM_CLI, cli);
        // This replaces the whole mode with 0700, so the copy can be run whatever mode the copied
        // file had.
        std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
    }
};

// The dynamic linker only warns about a preload it cannot load and starts the program all the
// same, which would put the program on the host. So mdsim has to find the bad library itself,
// before it starts anything.
TEST(mdsim_run, a_preload_that_cannot_be_loaded_is_refused) {
    sim_machine m;
    m.create("");
    // Read once and used twice: cut short for one of the bad rows, and whole for the check at the
    // end.
    const std::string library = read_file(MDSIM_PRELOAD);
    // The rows differ in how far they look right. The text and the empty file have no ELF header;
    // the first 8192 bytes of the library keep its header but lose what follows, so looking at the
    // header's magic alone would accept them; the probe is a complete ELF file, but a program
    // rather than a library.
    const struct {
        const char* name;
        std::string content;
        std::string reason;
    } cases[] = {
        {.name = "not ELF", .content = "not a library\n", .reason = "not a whole shared library for this machine"},
        {.name = "cut short", .content = library.substr(0, 8192), .reason = "not a whole shared library for this machine"},
        {.name = "a program", .content = read_file(MDSIM_PROBE), .reason = "not a whole shared library for this machine"},
        {.name = "empty", .content = "", .reason = "not a whole shared library for this machine"},
    };
    for (const auto& c : cases) {
        // A new directory for each row, so no row sees the library an earlier one wrote.
        relocated_mdsim copy;
        write_file(copy.preload, c.content);
        const auto r = run_program({copy.cli, "run", m.root(), "--", "echo", "ran"});
        EXPECT_EQ(r.exit_status, 1) << c.name;
        // Empty output is the proof that echo was never started; the exit status alone could not
        // tell that.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "mdsim: " + copy.preload + ": cannot be loaded: " + c.reason + "\n") << c.name;
    }
    // The whole library is loaded, as a check of the copy itself.
    relocated_mdsim copy;
    write_file(copy.preload, library);
    EXPECT_EQ(run_program({copy.cli, "run", m.root(), "--", "echo", "ran"}).out, "ran\n");
}

TEST(mdsim_run, a_preload_that_cannot_be_read_is_refused) {
    // Permission bits do not stop a superuser from reading, so the run below would succeed and the
    // test would fail for a reason that has nothing to do with mdsim.
    if (geteuid() == 0) GTEST_SKIP() << "a superuser reads any file: an unreadable library cannot be made";
    sim_machine m;
    m.create("");
    relocated_mdsim copy;
    write_file(copy.preload, read_file(MDSIM_PRELOAD));
    // The content is the real library, so the lost permission is the one thing that can be wrong
    // with it. The message must then give the system's reason and not call the file malformed.
    std::filesystem::permissions(copy.preload, std::filesystem::perms::none);
    const auto r = run_program({copy.cli, "run", m.root(), "--", "echo", "ran"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mdsim: " + copy.preload + ": cannot be loaded: Permission denied\n");
}

// The probe with its request for an interpreter taken out: what the kernel
// runs as a statically linked program.
std::string without_interpreter(const std::string& program) {
    // Works on a copy in memory and leaves the program's own file alone. It expects a whole 64-bit
    // ELF file, since the header and the table are taken as they stand.
    std::string bytes = read_file(program);
    Elf64_Ehdr eh;
    // The structures are copied out and back with memcpy, because a position in a string of bytes
    // need not have the alignment that an Elf64 structure wants.
    std::memcpy(&eh, bytes.data(), sizeof eh);
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        // Entries lie e_phentsize bytes apart from e_phoff on, both as the file states them. With
        // a table at 64 and entries of 56 bytes, entry 2 starts at 64 + 2 * 56 = 176.
        char* at = bytes.data() + eh.e_phoff + i * eh.e_phentsize;
        std::memcpy(&ph, at, sizeof ph);
        // PT_NULL marks an entry to be ignored. Changing the type in place keeps the table's
        // length and every offset in the file as they were; taking the entry out would mean moving
        // the rest.
        if (ph.p_type == PT_INTERP) ph.p_type = PT_NULL;
        std::memcpy(at, &ph, sizeof ph);
    }
    return bytes;
}

// mdsim run with options before ROOT.
program_result run_with(const sim_machine& m, const std::vector<std::string>& options,
                        const std::vector<std::string>& command) {
    auto argv = m.run_argv(command);
    // Position 2 is just after mdsim and run, so {mdsim, run, ROOT, ...} with --preload-only
    // becomes {mdsim, run, --preload-only, ROOT, ...}. Options placed after ROOT could be taken
    // for part of the command.
    argv.insert(argv.begin() + 2, options.begin(), options.end());
    return run_program(argv);
}

// A real statically linked program of the system, when there is one.
std::string static_program() {
    for (const char* candidate : {"/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
        // A dynamically linked program has an INTERP program header that names its dynamic linker.
        // Its absence alone would prove little, so a LOAD header must also be listed, which shows
        // that readelf did read a program.
        const auto r = run_program({"readelf", "-lW", candidate});
        if (r.exit_status == 0 && r.out.find("INTERP") == std::string::npos && r.out.find("LOAD") != std::string::npos)
            return candidate;
    }
    // An empty string tells the caller that neither candidate fits; its rows are then left out and
    // the rest of the test still runs.
    return {};
}

// On the preload alone a program it cannot reach would run on the host: it is
// refused. In the machine's namespace it runs on the machine's files, told.
TEST(mdsim_run, a_program_the_preload_cannot_reach_is_refused_or_told) {
    sim_machine m;
    m.create("");
    // The programs lie outside the machine's root, so they are host files that mdsim is asked to
    // run by their host paths.
    temp_dir dir;
    const std::string statically_linked = dir / "static";
    // This file is used only in the row that refuses it. It was built for a dynamic linker, which
    // it no longer asks for, so it could not be expected to work if it were started; the system's
    // own static program serves for the rows that really run one.
    write_file(statically_linked, without_interpreter(MDSIM_PROBE));
    std::filesystem::permissions(statically_linked, std::filesystem::perms::owner_all);
    // For a script the kernel starts the interpreter on its first line. What counts is therefore
    // whether the preload reaches /bin/sh, and the script is expected to run in both modes without
    // a message.
    const std::string script = dir / "script";
    write_file(script, "#!/bin/sh\necho script ran\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string static_reason = "statically linked, and the preload cannot reach it";
    struct row {
        std::vector<std::string> options, command;
        int exit_status;
        std::string out, err;
    };
    // A vector and not a fixed array, since the rows for the system's static program are added
    // only where there is one. The first row's status is 126: the program exists, but mdsim
    // declines to run it.
    std::vector<row> rows = {
        {{"--preload-only"}, {statically_linked, "stat", "/dev/null"}, 126, "",
         "mdsim: cannot run " + statically_linked + ": " + static_reason + "\n"},
        {{}, {script}, 0, "script ran\n", ""},
        {{"--preload-only"}, {script}, 0, "script ran\n", ""},
        {{}, {"sh", "-c", "echo found by PATH"}, 0, "found by PATH\n", ""},
    };
    if (const std::string program = static_program(); !program.empty()) {
        // Run directly, outside any machine, to have the text that the run inside must reproduce
        // on whatever system the test is on.
        const std::string usage = run_program({program, "--usage"}).out;
        rows.push_back({{"--preload-only"}, {program, "--usage"}, 126, "",
                        "mdsim: cannot run " + program + ": " + static_reason + "\n"});
        // Without --preload-only the same program runs and keeps its own status and output. The
        // difference is one line on standard error, saying that it does not see the simulated md
        // driver.
        rows.push_back({{}, {program, "--usage"}, 0, usage,
                        "mdsim: " + program + ": " + static_reason + ": it runs on the machine's files without its md driver\n"});
    }
    for (const auto& r : rows) {
        const auto result = run_with(m, r.options, r.command);
        EXPECT_EQ(result.exit_status, r.exit_status) << r.command[0];
        EXPECT_EQ(result.out, r.out) << r.command[0];
        EXPECT_EQ(result.err, r.err) << r.command[0];
    }
}

TEST(mdsim_run, a_program_set_user_id_to_someone_else_is_refused_or_told) {
    // valgrind puts its own vgpreload libraries in LD_PRELOAD, so their name there shows that the
    // test runs under it.
    if (const char* p = getenv("LD_PRELOAD"); p != nullptr && std::strstr(p, "vgpreload") != nullptr)
        GTEST_SKIP() << "under valgrind, which runs no set-user-ID program";
    sim_machine m;
    m.create("");
    temp_dir dir;
    const std::string own = dir / "own";
    // A copy made by the test belongs to the caller, which is what the first half needs: a
    // set-user-ID program that changes no identity.
    std::filesystem::copy_file("/bin/echo", own);
    // Set-user-ID to the caller itself: the dynamic linker honours the preload.
    chmod(own.c_str(), 04755);
    // The real and effective user ids stay equal, so the dynamic linker does not enter its secure
    // mode, in which it would ignore a preload given by path. Refusing every file with the
    // set-user-ID bit would fail here.
    EXPECT_EQ(m.run({own, "ran"}).out, "ran\n");
    // Placed after the check above, so an ordinary user still gets that half of the test before
    // the skip.
    if (geteuid() != 0) GTEST_SKIP() << "only a superuser can give a program to another user";
    const std::string other = dir / "other";
    std::filesystem::copy_file("/bin/echo", other);
    // The owner has to be changed first: Linux clears the set-user-ID bit of a program when its
    // owner changes, so a chmod done before this would be lost.
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(other.c_str(), 04755), 0);
    const std::string reason = "set-user-ID or set-group-ID, and the dynamic linker would not load the preload into it";
    const auto r = run_with(m, {"--preload-only"}, {other, "ran"});
    EXPECT_EQ(r.exit_status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mdsim: cannot run " + other + ": " + reason + "\n");
    // The same program in the default mode runs as usual, with the same reason now given as a
    // notice instead of a refusal.
    const auto told = m.run({other, "ran"});
    EXPECT_EQ(told.exit_status, 0);
    EXPECT_EQ(told.out, "ran\n");
    EXPECT_EQ(told.err, "mdsim: " + other + ": " + reason + ": it runs on the machine's files without its md driver\n");
}

// Running on such a root would give the program no simulated devices at all, so each case must
// stop with status 1 and empty output, before echo starts.
TEST(mdsim_run, a_root_that_is_no_machine_is_refused) {
    temp_dir dir;
    // This root has a dev directory, and an mdsim that is a plain file. It looks like a machine by
    // its names, so the check must ask for a directory and not just for something called mdsim.
    std::filesystem::create_directories(dir / "half/dev");
    write_file(dir / "half/mdsim", "");
    for (const std::string& root : {std::string("/"), dir.path(), dir / "half"}) {
        const auto r = run_program({MDSIM_CLI, "run", root, "--", "echo", "ran"});
        EXPECT_EQ(r.exit_status, 1) << root;
        EXPECT_EQ(r.out, "") << root;
        EXPECT_EQ(r.err, "mdsim: " + root + ": not a simulated machine (make one with mdsim create)\n");
    }
    // A machine built piece by piece is one once it has its mdsim directory.
    std::filesystem::create_directories(dir / "pieces/mdsim");
    EXPECT_EQ(run_program({MDSIM_CLI, "run", dir / "pieces", "--", "echo", "ran"}).out, "ran\n");
}

// The usage text is what mdsim --help prints.
std::string usage_text() {
    // The checks in here do not stop the caller: a failure is recorded against the test that
    // called, and the text is returned anyway. Callers can then compare with it without asking
    // mdsim for the status again.
    const auto r = run_program({MDSIM_CLI, "--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("usage: mdsim create ROOT SCENARIO\n")) << r.out;
    return r.out;
}

// mdsim --version, and each command's own usage by COMMAND --help or -h,
// on standard output with status 0.
TEST(mdsim_cli, version_and_each_commands_help) {
    const auto version = run_program({MDSIM_CLI, "--version"});
    EXPECT_EQ(version.exit_status, 0);
    // "mdsim " is six characters long, so index 6 is the first character of the version, which
    // must be a digit. The prefix is tested first, so the index is not used on a shorter string.
    // The cast is there because isdigit is undefined for negative values, which a plain char may
    // have.
    EXPECT_TRUE(version.out.starts_with("mdsim ") && version.out.ends_with("\n") &&
                std::isdigit(static_cast<unsigned char>(version.out[6])))
        << version.out;
    // The rows take in commands with one line of usage and with several, and both spellings of the
    // option. The whole text is compared, so a change to a command's syntax has to be made here
    // too.
    const struct {
        std::string command, option, out;
    } cases[] = {
        {"run", "--help", "usage: mdsim run [--require-namespaces | --preload-only] ROOT [--] COMMAND [ARGUMENT...]\n"},
        {"fail", "-h", "usage: mdsim fail ROOT mdN MEMBER\n"},
        {"record", "--help", "usage: mdsim record\n"},
        {"log", "--help",
         "usage: mdsim log ROOT [--json] [--all] [--follow] [--array mdN] [--device NAME]\n"
         "                 [--kind request|attribute|command|fault] [--since TIME] [--until TIME]\n"},
        {"plot", "-h", "usage: mdsim plot ROOT FILE.svg\n"},
        {"inject", "--help",
         "usage: mdsim inject ROOT request NAME ERRNO [once|always]\n"
         "       mdsim inject ROOT read DEVICE empty|eintr COUNT\n"
         "       mdsim inject ROOT mdstat unreadable\n"
         "       mdsim inject ROOT clear\n"},
        {"behave", "-h",
         "usage: mdsim behave ROOT DEVICE dead|normal\n"
         "       mdsim behave ROOT DEVICE flapping PERIOD\n"
         "       mdsim behave ROOT DEVICE slow DELAY\n"
         "       mdsim behave ROOT DEVICE fail-after COUNT\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_program({MDSIM_CLI, c.command, c.option});
        EXPECT_EQ(r.exit_status, 0) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, "") << c.command;
    }
    // Every line of the usage is some command's.
    std::string all;
    // The order must be that of the full usage text, because the pieces are joined and compared as
    // one string. A new command has to be added here at the same place, or the comparison below
    // fails.
    for (const char* command : {"create", "run", "mdstat", "state", "log", "plot", "fail", "restore", "remove",
                                "finish", "mknod", "inject", "behave", "advance", "record"}) {
        // Each text starts with "usage: ", seven characters, which become seven spaces, so "usage:
        // mdsim run" turns into an indented "mdsim run". Continuation lines are indented already
        // and stay as they are.
        std::string lines = run_program({MDSIM_CLI, command, "--help"}).out;
        lines.replace(0, 7, "       ");
        all += lines;
    }
    // The full text has the word once, on its first line, so it is put back there after all the
    // pieces were indented alike.
    all.replace(0, 7, "usage: ");
    EXPECT_EQ(all, usage_text());
}

TEST(mdsim_cli, usage_errors_exit_2_with_the_problem_and_the_usage) {
    sim_machine m;
    const std::string usage = usage_text();
    // The numbers sit at the edges of what Linux can hold in a device number: majors have 12 bits
    // and end at 4095, minors have 20 bits and end at 1048575, so 4096 and 1048576 are the first
    // values refused. Text after the digits, as in 8x, is refused as well and not cut off, and so
    // is a sign.
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{}, "missing command"},
        {{"frobnicate"}, "unknown command: frobnicate"},
        {{"run"}, "run: missing ROOT"},
        {{"run", m.root(), "--"}, "run: missing COMMAND"},
        {{"mknod", m.root(), "/dev/sda"}, "mknod: expected ROOT PATH MAJOR MINOR"},
        {{"mknod", m.root(), "/dev/sda", "8x", "0"}, "mknod: bad MAJOR: 8x"},
        {{"mknod", m.root(), "/dev/sda", "8", "-1"}, "mknod: bad MINOR: -1"},
        {{"mknod", m.root(), "/dev/sda", "4096", "0"}, "mknod: bad MAJOR: 4096"},
        {{"mknod", m.root(), "/dev/sda", "8", "1048576"}, "mknod: bad MINOR: 1048576"},
        {{"mknod", m.root(), "/dev/sd\na", "8", "0"}, "mknod: PATH has a line break, which no scenario line can hold"},
        {{"create", m.root()}, "create: expected ROOT SCENARIO"},
        {{"fail", m.root(), "md0"}, "fail: expected ROOT mdN MEMBER"},
        {{"restore", m.root(), "sda", "loop0"}, "restore: bad array name: sda"},
        {{"inject", m.root()}, "inject: expected ROOT WHAT..."},
        {{"finish", m.root()}, "finish: expected ROOT mdN"},
        {{"finish", m.root(), "sda"}, "finish: bad array name: sda"},
        {{"mdstat"}, "mdstat: expected ROOT"},
        {{"record", m.root()}, "record: takes no arguments"},
        {{"log"}, "log: expected ROOT [OPTION...]"},
        {{"log", m.root(), "other"}, "log: expected ROOT [OPTION...]"},
        {{"log", m.root(), "--tail"}, "log: unknown option: --tail"},
        {{"log", m.root(), "--array"}, "log: --array needs a value"},
        {{"log", m.root(), "--array", "sda"}, "log: bad array name: sda"},
        {{"log", m.root(), "--device="}, "log: bad device name: "},
        {{"log", m.root(), "--kind", "read"}, "log: bad kind: read (request, attribute, command or fault)"},
        {{"log", m.root(), "--since=yesterday"},
         "log: bad time: yesterday (YYYY-MM-DD[THH:MM[:SS[.FRACTION]]][Z] in UTC, or @SECONDS[.FRACTION])"},
        {{"log", m.root(), "--until", "2027-02-30"},
         "log: bad time: 2027-02-30 (YYYY-MM-DD[THH:MM[:SS[.FRACTION]]][Z] in UTC, or @SECONDS[.FRACTION])"},
        {{"plot", m.root()}, "plot: expected ROOT FILE"},
    };
    for (const auto& c : cases) {
        const auto r = m.mdsim(c.args);
        // Status 2 is for a command line that makes no sense; a well-formed command that could not
        // be carried out gives 1. Scripts can tell the two apart by this.
        EXPECT_EQ(r.exit_status, 2) << c.problem;
        // The problem comes first and the full usage after it, both on standard error, so output
        // that is piped onward stays empty.
        EXPECT_EQ(r.err, "mdsim: " + c.problem + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(mdsim_cli, mknod_errors_name_the_path) {
    sim_machine m;
    // This first call makes the node, so the first row below, with the same arguments, meets one
    // that exists.
    EXPECT_EQ(m.mdsim({"mknod", m.root(), "/dev/sda", "8", "0"}).exit_status, 0);
    // The second row is well formed and fails because of where it points: /etc is not simulated,
    // and a node there would be one that the machine never shows.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"mknod", m.root(), "/dev/sda", "8", "0"}, "mdsim: /dev/sda: File exists\n"},
        {{"mknod", m.root(), "/etc/sda", "8", "0"}, "mdsim: /etc/sda: not a path of the simulated machine\n"},
    };
    for (const auto& c : cases) {
        const auto r = m.mdsim(c.args);
        EXPECT_EQ(r.exit_status, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
    }
}

// Every command is tried on every kind of bad root, so a command that opens the machine in a way
// of its own would show up by a different message.
TEST(mdsim_cli, a_root_that_is_no_machine_is_named) {
    temp_dir dir;
    write_file(dir / "file", "");
    std::filesystem::create_directory(dir / "empty");
    // A missing path, a plain file, a path that goes through a plain file, and a directory with
    // nothing in it. The first three have the system's own reason; the last is a fine directory,
    // so mdsim has to say itself what it lacks.
    const struct {
        std::string root;
        std::string reason;
    } roots[] = {
        {.root = dir / "missing", .reason = "No such file or directory"},
        {.root = dir / "file", .reason = "Not a directory"},
        {.root = dir / "file/below", .reason = "Not a directory"},
        {.root = dir / "empty", .reason = "not a simulated machine (make one with mdsim create)"},
    };
    // mknod is the exception because a machine can be built piece by piece, starting from a bare
    // directory. It stands last, and the empty root is the last root, so the node it makes there
    // cannot change what another command finds.
    const struct {
        std::vector<std::string> args;  // ROOT goes after the first
        bool any_directory = false;     // a directory without a machine in it will do
    } commands[] = {
        {.args = {"mdstat"}},
        {.args = {"state"}},
        {.args = {"log"}},
        {.args = {"plot", "out.svg"}},
        {.args = {"fail", "md0", "loop0"}},
        {.args = {"restore", "md0", "loop0"}},
        {.args = {"remove", "md0", "loop0"}},
        {.args = {"finish", "md0"}},
        {.args = {"inject", "clear"}},
        {.args = {"run", "true"}},
        {.args = {"mknod", "/dev/loop0", "7", "0"}, .any_directory = true},
    };
    for (const auto& r : roots) {
        for (const auto& c : commands) {
            // ROOT always goes directly after the command's name, so {"fail", "md0", "loop0"}
            // becomes mdsim fail ROOT md0 loop0.
            std::vector<std::string> argv{MDSIM_CLI, c.args[0], r.root};
            argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
            const auto result = run_program(argv);
            EXPECT_EQ(result.out, "");
            // Only the pair of mknod and the empty directory may succeed; mknod must still refuse
            // the other three roots with the same messages as the rest.
            if (c.any_directory && r.root == dir / "empty") {
                EXPECT_EQ(result.exit_status, 0) << c.args[0] << ": " << result.err;
                continue;
            }
            EXPECT_EQ(result.exit_status, 1) << c.args[0] << " " << r.root;
            EXPECT_EQ(result.err, "mdsim: " + r.root + ": " + r.reason + "\n") << c.args[0];
        }
    }
}

TEST(mdsim_cli, a_log_that_cannot_be_read_is_a_failure) {
    sim_machine m;
    m.create("");
    // A machine's timeline begins with its making; without a log file it is empty.
    std::filesystem::remove(m.real("/mdsim/log"));
    const auto empty = m.mdsim({"log", m.root()});
    EXPECT_EQ(empty.exit_status, 0) << empty.err;
    // Joined, so that one comparison shows both streams to be empty.
    EXPECT_EQ(empty.out + empty.err, "");
    // A directory in the log's place makes reading fail for a superuser too, which taking away the
    // permission would not do. A missing log passes as an empty one, but this must not.
    std::filesystem::create_directory(m.real("/mdsim/log"));
    const auto r = m.mdsim({"log", m.root()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mdsim: " + m.real("/mdsim/log") + ": Is a directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(mdsim_state, its_text_makes_the_same_machine_again) {
    temp_dir dir;
    // The scenario mixes what state must tell apart: a directory with nothing in it, nodes with
    // and without a part in an array, a character device, a device known by its number alone, and
    // a member, sdc, that has a size but no node.
    write_file(dir / "m.scn",
               "dir /var/run/zelmo\n"
               "dir /dev/disk/by-id\n"
               "node /var/run/zelmo/md0 9 0\n"
               "node /dev/sda1 8 1\n"
               "node /dev/ttyS9 4 73 char\n"
               "device 8:48 size=1M\n"
               "array md0 raid1 metadata=0.90 blocks=4096\n"
               "member sda1\n"
               "member sdc dev=8:32 size=8M\n");
    ASSERT_EQ(run_program({MDSIM_CLI, "create", dir / "first", dir / "m.scn"}).exit_status, 0);
    // Devices of the sizes given, or the sizes the machine gives: an array
    // its blocks, a member of a 0.90 raid1 the array and 128 KiB.
    for (const auto& [device, size] : std::vector<std::pair<std::string, uintmax_t>>{
             {"b9:0", 4096 * 1024}, {"b8:1", (4096 + 128) * 1024}, {"b8:32", 8 << 20}, {"b8:48", 1 << 20}, {"c4:73", 0}})
        EXPECT_EQ(std::filesystem::file_size(dir / ("first/mdsim/devices/" + device)), size) << device;
    // What programs and mknod add is the machine's too; files with no
    // scenario line (plain data, symbolic links) are not.
    ASSERT_EQ(run_program({MDSIM_CLI, "mknod", dir / "first", "/dev/sdb1", "8", "17"}).exit_status, 0);
    // Not mkdir -p: it makes each parent by a relative name, which leaves the machine.
    const auto made_dirs = run_program({MDSIM_CLI, "run", dir / "first", "--", "mkdir", "/dev/mapper", "/dev/mapper/empty"});
    ASSERT_EQ(made_dirs.exit_status, 0) << made_dirs.err;
    // Looked for in the machine's own tree, which proves that mkdir did not make it in the host's
    // /dev.
    ASSERT_TRUE(std::filesystem::is_directory(dir / "first/dev/mapper/empty"));
    write_file(dir / "first/var/run/zelmo/notes", "not a node\n");
    // The link also makes a point about directories: by-id now has an entry, but none that a
    // scenario can describe, so it must still get a dir line of its own.
    std::filesystem::create_symlink("sda1", dir / "first/dev/disk/by-id/link");
    // Directories that follow from a path below them get no line: /var/run/zelmo has its node,
    // /dev/mapper has empty. Sizes are given where they differ from the machine's own choice, in
    // bytes, so 8M comes back as 8388608 and sda1 has no device line. Values the scenario left
    // open, such as uuid, ctime, desc and role, are now written out.
    const std::string text =
        "dir /dev/disk/by-id\n"
        "dir /dev/mapper/empty\n"
        "node /dev/sda1 8 1\n"
        "node /dev/sdb1 8 17\n"
        "node /dev/ttyS9 4 73 char\n"
        "node /var/run/zelmo/md0 9 0\n"
        "device 8:32 size=8388608\n"
        "device 8:48 size=1048576\n"
        "generation 1\n"
        "personalities multipath linear raid0 raid1 raid10 raid6 raid5 raid4\n"
        // The superblocks' identity, derived from the scenario.
        "array md0 raid1 metadata=0.90 blocks=4096 disks=2 uuid=bb12ead2:b66fc07b:d8209bb2:aad1c615 ctime=1697607867 "
        "events=1\n"
        "member sda1 dev=8:1 desc=0 role=0\n"
        "member sdc dev=8:32 desc=1 role=1\n";
    const auto first = run_program({MDSIM_CLI, "state", dir / "first"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, text);

    // The printed text is used as a scenario without any change. The second machine must print the
    // very same text, so nothing may be lost, added or reordered on the way, and the identity now
    // comes from the text itself.
    write_file(dir / "state.scn", first.out);
    const auto made = run_program({MDSIM_CLI, "create", dir / "second", dir / "state.scn"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_EQ(run_program({MDSIM_CLI, "state", dir / "second"}).out, text);
    // stat's %t and %T print the major and minor in hexadecimal: 8:17 appears as 8:11 and 4:73 as
    // 4:49. A directory has no device number and shows 0:0.
    const auto seen = run_program({MDSIM_CLI, "run", dir / "second", "--", "stat", "-c", "%n %F %t:%T",
                                   "/dev/sdb1", "/dev/ttyS9", "/var/run/zelmo/md0", "/dev/mapper/empty"});
    EXPECT_EQ(seen.exit_status, 0) << seen.err;
    EXPECT_EQ(seen.out,
              "/dev/sdb1 block special file 8:11\n"
              "/dev/ttyS9 character special file 4:49\n"
              "/var/run/zelmo/md0 block special file 9:0\n"
              "/dev/mapper/empty directory 0:0\n");

    // A name that no scenario line can hold is refused, not left out.
    ASSERT_EQ(run_program({MDSIM_CLI, "run", dir / "second", "--", "mkdir", "/dev/a\nb"}).exit_status, 0);
    // The message shows the line break as a backslash and an n, so the error itself stays on one
    // line.
    const auto refused = run_program({MDSIM_CLI, "state", dir / "second"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "mdsim: " + std::filesystem::canonical(dir / "second").string() +
                               "/dev/a\\nb: a name with a line break, which no scenario line can hold\n");
    // The refusal comes before anything is printed. Part of a scenario on standard output could be
    // saved and taken for the whole.
    EXPECT_EQ(refused.out, "");
}

TEST(mdsim_create, a_scenario_that_cannot_be_read_whole_makes_no_machine) {
    temp_dir dir;
    std::filesystem::create_directory(dir / "directory");
    write_file(dir / "huge", "");
    // The limit is 16 * 1048576 = 16777216 bytes and the file has one more. It is made longer
    // without writing, so it is a hole that reads as zeros and needs hardly any disk space.
    std::filesystem::resize_file(dir / "huge", (16u << 20) + 1);
    // A fifo has no size to look at beforehand, so here the limit can only be found by counting
    // while reading. Its writer is started in the background, because opening a fifo for writing
    // waits until somebody opens it for reading; exec makes the shell itself become yes, so no
    // second process is left over.
    ASSERT_EQ(mkfifo((dir / "endless").c_str(), 0600), 0);
    // A writer that never stops; it ends on SIGPIPE once mdsim stops reading.
    started_program writer({"sh", "-c", "exec yes > \"$0\"", dir / "endless"});
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {.file = dir / "directory", .message = "mdsim: " + (dir / "directory") + ": Is a directory\n"},
        {.file = dir / "huge",
         .message = "mdsim: " + (dir / "huge") + ": longer than 16 MiB, too long for a scenario\n"},
        {.file = dir / "endless",
         .message = "mdsim: " + (dir / "endless") + ": longer than 16 MiB, too long for a scenario\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_program({MDSIM_CLI, "create", dir / "m", c.file});
        EXPECT_EQ(r.exit_status, 1) << c.file;
        EXPECT_EQ(r.err, c.message);
        // All rows use the same root, so this also shows that each one starts without a directory
        // left by the row before.
        EXPECT_FALSE(std::filesystem::exists(dir / "m"));
    }
}

// Whether this system gives an unprivileged process its own user, mount and
// pid namespaces (unshare(1) of util-linux), for a file system of its own.
bool private_namespaces() {
    // Trying it is the only sure test: unshare may be installed while the kernel does not let
    // ordinary users make namespaces. The access check comes first, so nothing is run where the
    // program is missing.
    return access("/usr/bin/unshare", X_OK) == 0 &&
           run_program({"/usr/bin/unshare", "-rmpf", "--mount-proc", "true"}).exit_status == 0;
}

TEST(mdsim_create, a_read_error_names_the_scenario) {
    if (!private_namespaces()) GTEST_SKIP() << "no private user, mount and pid namespaces (unshare -rmpf) here";
    // Reads of a process's memory at address 0 fail with EIO; the /proc read
    // is a private one.
    temp_dir dir;
    const auto r = run_program({"/usr/bin/unshare", "-rmpf", "--mount-proc", MDSIM_CLI, "create", dir / "m",
                                "/proc/self/mem"});
    EXPECT_EQ(r.exit_status, 1);
    // Opening this file succeeds and the first read fails, so the error arises after the point
    // where a missing or forbidden file would have been noticed. The message must name the
    // scenario all the same.
    EXPECT_EQ(r.err, "mdsim: /proc/self/mem: Input/output error\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "m"));
}

TEST(mdsim_create, a_full_file_system_is_reported_and_root_is_left_as_it_was) {
    if (!private_namespaces()) GTEST_SKIP() << "no private user, mount and pid namespaces (unshare -rmpf) here";
    temp_dir dir;
    write_file(dir / "two.scn", "node /dev/loop0 7 0\nnode /dev/loop1 7 1\n");
    // Only the mount point is made here. The file system on it exists in the private mount
    // namespace and goes away with the last process there, so the test has nothing to unmount.
    std::filesystem::create_directory(dir / "small");
    // A file system of one page: the nodes take none, and the room a
    // device's superblocks may come to need is more than it has.
    const std::string script =
        "mount -t tmpfs -o size=4k tmpfs \"$1\" && mkdir \"$1/empty\" || exit 99\n"
        "for root in \"$1/missing\" \"$1/empty\"; do \"$0\" create \"$root\" \"$2\"; echo \"status $?\"; done\n"
        "cd \"$1\" && find . | sort\n";
    // In the script $0 is mdsim, $1 the mount point and $2 the scenario. If the mount fails the
    // script ends with 99 and prints no status lines, so the comparison below fails instead of
    // passing on the host's own file system.
    const auto r = run_program({"/usr/bin/unshare", "-rmpf", "--mount-proc", "sh", "-c", script, MDSIM_CLI,
                                dir / "small", dir / "two.scn"});
    // Both attempts fail, and find then lists what is left: the root that did not exist is still
    // absent, and the one that was empty is still there and empty.
    EXPECT_EQ(r.out, "status 1\nstatus 1\n.\n./empty\n");
    // The error names the file under ROOT as the user wrote it, for 7:0, the first of the two
    // devices.
    EXPECT_EQ(r.err, "mdsim: " + (dir / "small/missing/mdsim/devices/b7:0") + ": No space left on device\n" +
                         "mdsim: " + (dir / "small/empty/mdsim/devices/b7:0") + ": No space left on device\n");
}

// A root is often typed with a trailing slash, and "dot/." even names something inside a directory
// that does not exist yet. The last component has to be worked out from such a path before a
// machine can be put there.
TEST(mdsim_create, root_may_end_in_a_slash_and_a_failed_create_leaves_it_as_it_was) {
    temp_dir dir;
    write_file(dir / "m.scn", "node /dev/loop0 7 0\n");
    std::filesystem::create_directory(dir / "empty");
    std::filesystem::create_directory(dir / "full");
    write_file(dir / "full/x", "");
    // The first three rows are made. The fourth has a missing parent, which create does not make
    // for the user, and the fifth holds a file, which must survive. The messages repeat ROOT with
    // its slash, just as it was given.
    const struct {
        std::string root;
        std::string message = "";  // empty: made
    } cases[] = {
        {.root = dir / "missing/"},
        {.root = dir / "empty//"},
        {.root = dir / "dot/."},
        {.root = dir / "none/m/", .message = "mdsim: " + (dir / "none/m/") + ": No such file or directory\n"},
        {.root = dir / "full/", .message = "mdsim: " + (dir / "full/") + ": exists and is not an empty directory\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_program({MDSIM_CLI, "create", c.root, dir / "m.scn"});
        // For the rows that succeed the message is empty, so this also checks that they print
        // nothing to standard error.
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.exit_status, c.message.empty() ? 0 : 1) << c.root;
        if (c.message.empty()) {
            EXPECT_EQ(node_at(c.root + "/dev/loop0"), "b 7 0");
        }
    }
    // Nothing beside the machines: no half-made one, no parent of one.
    std::set<std::string> names;
    // The order of a directory's entries is unspecified, so the names are collected in a set,
    // which sorts them. "none" must not be among them, since the failed row may not leave its
    // parent behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"dot", "empty", "full", "m.scn", "missing"}));
    // The default-constructed iterator is the end, so the distance is the number of entries: still
    // just x.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "full"), {}), 1);
}

TEST(mdsim_create, a_malformed_scenario_makes_no_machine) {
    temp_dir dir;
    // loop1 has neither a node line nor a dev= and so no number can be found for it. That is known
    // only at the fourth line, after an array and a member have been accepted, which makes this a
    // late failure.
    write_file(dir / "bad.scn", "node /dev/loop0 7 0\narray md0 raid1\nmember loop0\nmember loop1\n");
    const auto r = run_program({MDSIM_CLI, "create", dir / "machine", dir / "bad.scn"});
    EXPECT_EQ(r.exit_status, 1);
    // An error in the scenario's text starts with the file and line, in the form compilers use,
    // and without "mdsim: " in front. Errors about a file as a whole, like the missing one below,
    // do have it.
    EXPECT_EQ(r.err, dir / "bad.scn" + ":4: member loop1: no device number (give dev=MAJOR:MINOR or a node /dev/loop1)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "machine"));
    // The one entry is bad.scn itself, so no half-made machine was left under another name either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    const auto missing = run_program({MDSIM_CLI, "create", dir / "machine", dir / "none.scn"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "mdsim: " + (dir / "none.scn") + ": No such file or directory\n");

    write_file(dir / "full/x", "");
    write_file(dir / "good.scn", "");
    // The scenario is empty and therefore valid, which leaves the directory's content as the only
    // reason to refuse.
    const auto full = run_program({MDSIM_CLI, "create", dir / "full", dir / "good.scn"});
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "mdsim: " + (dir / "full") + ": exists and is not an empty directory\n");
}

TEST(mdsim_create, a_machine_from_a_scenario) {
    temp_dir dir;
    write_file(dir / "m.scn",
               "personalities multipath\n"
               "dir /var/run/zelmo\n"
               "node /var/run/zelmo/md0 9 0\n"
               "node /dev/sda1 8 1\n"
               "node /dev/sdb1 8 17\n"
               "array md0 multipath metadata=0.90 blocks=4096\n"
               "member sda1\n"
               "member sdb1\n");
    std::filesystem::create_directory(dir / "machine");  // an empty directory may stand there
    const auto r = run_program({MDSIM_CLI, "create", dir / "machine", dir / "m.scn"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(node_at(dir / "machine/var/run/zelmo/md0"), "b 9 0");
    EXPECT_EQ(node_at(dir / "machine/dev/sdb1"), "b 8 17");
    // Compared byte for byte, trailing spaces and the line of six spaces included, since programs
    // that parse /proc/mdstat may depend on them.
    const std::string mdstat =
        "Personalities : [multipath] \n"
        "md0 : active multipath sdb1[1] sda1[0]\n"
        "      4096 blocks [2/2] [UU]\n"
        "      \n"
        "unused devices: <none>\n";
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "machine"}).out, mdstat);

    // Members failed and brought back from the command line, by name or number.
    EXPECT_EQ(run_program({MDSIM_CLI, "fail", dir / "machine", "md0", "sda1"}).exit_status, 0);
    // The failed member has left number 0 and is listed as 2 with (F); the counts read one working
    // of two, and the underscore stands at slot 0.
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "machine"}).out,
              "Personalities : [multipath] \n"
              "md0 : active multipath sdb1[1] sda1[2](F)\n"
              "      4096 blocks [2/1] [_U]\n"
              "      \n"
              "unused devices: <none>\n");
    // The failed member must be taken out before it can be put back. The three commands name the
    // same array as md0 and 0 and the same device as sda1, 8:1 and /dev/sda1, so all these forms
    // have to lead to one member.
    EXPECT_EQ(run_program({MDSIM_CLI, "remove", dir / "machine", "0", "8:1"}).exit_status, 0);
    EXPECT_EQ(run_program({MDSIM_CLI, "restore", dir / "machine", "md0", "/dev/sda1"}).exit_status, 0);
    // sda1 has its number 0 again, but now stands before sdb1, because the member added last is
    // listed first.
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "machine"}).out,
              "Personalities : [multipath] \n"
              "md0 : active multipath sda1[0] sdb1[1]\n"
              "      4096 blocks [2/2] [UU]\n"
              "      \n"
              "unused devices: <none>\n");
    const auto no_member = run_program({MDSIM_CLI, "fail", dir / "machine", "md0", "sdq"});
    EXPECT_EQ(no_member.exit_status, 1);
    EXPECT_EQ(no_member.err, "mdsim: md0: sdq is no member\n");
    const auto no_array = run_program({MDSIM_CLI, "fail", dir / "machine", "md5", "sda1"});
    EXPECT_EQ(no_array.err, "mdsim: md5: no such array\n");
    // This directory contains a machine but is not one itself, and fail must not go looking in it.
    const auto no_machine = run_program({MDSIM_CLI, "fail", dir.path(), "md0", "sda1"});
    EXPECT_EQ(no_machine.err, "mdsim: " + dir.path() + ": not a simulated machine (make one with mdsim create)\n");
}

TEST(mdsim_cli, finish_ends_a_held_recovery) {
    temp_dir dir;
    // loop0 has descriptor 2 while it is rebuilt into slot 0, the state between a spare and a full
    // member. With recovery=held it stays there however long the test takes, so the progress line
    // can be compared exactly.
    write_file(dir / "m.scn",
               "personalities raid1\n"
               "array md2 raid1 metadata=0.90 blocks=4032 disks=2 recovery=held\n"
               "member loop1 dev=7:1 desc=1 role=1\n"
               "member loop0 dev=7:0 desc=2 role=0 recovering\n");
    ASSERT_EQ(run_program({MDSIM_CLI, "create", dir / "m", dir / "m.scn"}).exit_status, 0);
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "m"}).out,
              "Personalities : [raid1] \n"
              "md2 : active raid1 loop0[2] loop1[1]\n"
              "      4032 blocks [2/1] [_U]\n"
              "      [>....................]  recovery =  0.0% (1/4032) finish=0.0min speed=1000K/sec\n"
              "      \n"
              "unused devices: <none>\n");
    const auto done = run_program({MDSIM_CLI, "finish", dir / "m", "md2"});
    EXPECT_EQ(done.exit_status, 0) << done.err;
    EXPECT_EQ(done.out + done.err, "");
    // Finishing moves loop0 from number 2 to 0, the slot it was rebuilt for. The counts go from
    // [2/1] to [2/2], and the progress line is gone.
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "m"}).out,
              "Personalities : [raid1] \n"
              "md2 : active raid1 loop0[0] loop1[1]\n"
              "      4032 blocks [2/2] [UU]\n"
              "      \n"
              "unused devices: <none>\n");
    // The array is given by number here, yet the message calls it md2. Finishing twice is an error
    // and not a silent success, so a script notices that there was nothing to end.
    const auto again = run_program({MDSIM_CLI, "finish", dir / "m", "2"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_EQ(again.err, "mdsim: md2: no recovery under way\n");
    const auto no_array = run_program({MDSIM_CLI, "finish", dir / "m", "md5"});
    EXPECT_EQ(no_array.exit_status, 1);
    EXPECT_EQ(no_array.err, "mdsim: md5: no such array\n");
}

// What mdsim fail says is what the driver did: a raid5 marks the member past
// what it can take and breaks (SET_DISK_FAULTY answers EBUSY), a multipath
// array keeps its last path (and answers 0).
TEST(mdsim_cli, fail_says_what_the_driver_did_past_what_an_array_can_take) {
    sim_machine m;
    // Three members of a raid5 can lose one and two paths of a multipath can lose one, so in both
    // arrays the second failure is the one of interest.
    m.create("node /dev/sda 8 0\nnode /dev/sdb 8 16\nnode /dev/sdc 8 32\nnode /dev/sdd 8 48\nnode /dev/sde 8 64\n"
             "array md0 raid5 blocks=4096\nmember sda\nmember sdb\nmember sdc\n"
             "array md1 multipath\nmember sdd\nmember sde\n");
    // The steps run in order on one machine and build on each other. The raid5's second failure
    // gives status 1 although the member was marked, because the array is lost by it; the
    // multipath's gives 1 because nothing was done.
    const struct {
        std::string array, member;
        int exit_status;
        std::string err;
    } steps[] = {
        {"md0", "sda", 0, ""},
        {"md0", "sdb", 1, "mdsim: md0: sdb: marked faulty, and the array is broken: Device or resource busy\n"},
        {"md1", "sdd", 0, ""},
        {"md1", "sde", 1, "mdsim: md1: sde: the array cannot take this failure: its last path is never failed\n"},
        {"md1", "sdd", 0, ""},  // already faulty: left alone
    };
    for (const auto& step : steps) {
        const auto r = m.mdsim({"fail", m.root(), step.array, step.member});
        EXPECT_EQ(r.exit_status, step.exit_status) << step.member;
        EXPECT_EQ(r.err, step.err) << step.member;
    }
    // The listing confirms what the messages said: in md0 both failed members carry (F), while in
    // md1 sde does not, in spite of the attempt to fail it.
    const std::string status = m.mdstat();
    EXPECT_NE(status.find("md1 : active multipath sde[1] sdd[0](F)"), std::string::npos) << status;
    EXPECT_NE(status.find("md0 : active raid5 sdc[2] sdb[1](F) sda[0](F)"), std::string::npos) << status;
}

TEST(mdsim_cli, fail_follows_the_driver_and_restore_keeps_one_array_a_device) {
    temp_dir dir;
    write_file(dir / "m.scn",
               "node /dev/loop3 7 3\n"
               "personalities raid1\n"
               "array md2 raid1 metadata=1.2 blocks=4032 disks=2\n"
               "member loop0 dev=7:0\n"
               "member loop1 dev=7:1\n"
               "member loop2 dev=7:2 spare\n"
               "array md3 raid1 inactive\n"
               "member loop3 dev=7:3 spare\n");
    ASSERT_EQ(run_program({MDSIM_CLI, "create", dir / "m", dir / "m.scn"}).exit_status, 0);
    // The order matters. Failing loop0 lets the spare loop2 take slot 0; failing loop1 then leaves
    // loop2 as the last member in sync, and only for that reason is its failure refused. A bad
    // array name is a usage error and gives 2, the other refusals give 1.
    const struct {
        std::vector<std::string> args;
        int exit_status;
        std::string err;
    } steps[] = {
        {.args = {"fail", "md2", "loop0"}, .exit_status = 0, .err = ""},
        {.args = {"fail", "md2", "loop1"}, .exit_status = 0, .err = ""},
        {.args = {"fail", "md2", "loop2"}, .exit_status = 1,
         .err = "mdsim: md2: loop2: the array cannot take this failure: Device or resource busy\n"},
        {.args = {"fail", "md3", "loop3"}, .exit_status = 1, .err = "mdsim: md3: inactive\n"},
        {.args = {"restore", "md2", "loop3"}, .exit_status = 1,
         .err = "mdsim: md2: loop3 is a member of an array already\n"},
        {.args = {"fail", "md1048576", "loop0"}, .exit_status = 2, .err = "mdsim: fail: bad array name: md1048576\n"},
    };
    for (const auto& s : steps) {
        std::vector<std::string> argv{MDSIM_CLI, s.args[0], dir / "m"};
        argv.insert(argv.end(), s.args.begin() + 1, s.args.end());
        const auto r = run_program(argv);
        EXPECT_EQ(r.exit_status, s.exit_status) << s.args[0] << " " << s.args[2];
        // Only the first line is compared, as the usage text follows the bad array name. With no
        // line break in err, find returns npos, and npos + 1 wraps round to 0, which gives the
        // empty string expected of the steps that succeed.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), s.err);
    }
    // The spare took over from the first failure; the last member in sync stayed.
    EXPECT_EQ(run_program({MDSIM_CLI, "mdstat", dir / "m"}).out,
              "Personalities : [raid1] \n"
              "md3 : inactive loop3[0](S)\n"
              "      1024 blocks super 1.2\n"
              "       \n"
              "md2 : active raid1 loop2[2] loop1[1](F) loop0[0](F)\n"
              "      4032 blocks super 1.2 [2/1] [U_]\n"
              "      \n"
              "unused devices: <none>\n");
}

// Runs mdsim with its standard output on the full device FULL.
program_result to_full_device(const std::string& full, const std::vector<std::string>& args) {
    // The first word after the script becomes $0, so mdsim is $0 and its arguments are "$@", each
    // kept whole. exec lets mdsim take the shell's place, so the status seen is its own. The
    // target path travels in the environment and needs no quoting inside the script.
    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" >\"$FULL\"", MDSIM_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    program_options options;
    options.env = {"FULL=" + full};
    return run_program(argv, options);
}

TEST(mdsim_cli, output_that_cannot_be_written_is_a_failure) {
    temp_dir scratch;
    const std::string full = scratch / "full";
    // make_full_device answers with the reason it could not make one, or with an empty string when
    // it did.
    if (const std::string why = make_full_device(full); !why.empty()) GTEST_SKIP() << why;
    sim_machine m;
    m.create("node /dev/loop0 7 0\narray md0 raid1\nmember loop0\n");
    // Gives the log one known record. The log command has to have something to write, or it could
    // end well without ever meeting the full device.
    write_file(m.real("/mdsim/log"), "2026-01-01T00:00:00.123456Z 1 mdadm request md0 RAID_VERSION - 0\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"mdstat", m.root()}, {"state", m.root()}, {"log", m.root()}}) {
        const auto r = to_full_device(full, args);
        EXPECT_EQ(r.exit_status, 1) << args[0];
        // Output is buffered, so an error may show only when the buffer is flushed. This holds
        // mdsim to checking that too, for its help text as well as for a machine's data.
        EXPECT_EQ(r.err, "mdsim: standard output: No space left on device\n") << args[0];
    }
    // A usage error keeps its own status.
    EXPECT_EQ(to_full_device(full, {"frobnicate"}).exit_status, 2);
}

TEST(mdsim_cli, a_change_that_cannot_be_saved_is_a_failure) {
    sim_machine m;
    m.create("node /dev/loop0 7 0\nnode /dev/loop1 7 1\narray md0 multipath metadata=0.90\nmember loop0\nmember loop1\n");
    // Leaves two interrupted reads waiting on loop1. Each such read has to lower the count in the
    // machine's saved state, so even opening the node for reading becomes a change to be saved.
    ASSERT_EQ(m.mdsim({"inject", m.root(), "read", "/dev/loop1", "eintr", "2"}).exit_status, 0);
    const std::string before = m.mdsim({"state", m.root()}).out;
    // Another user may read the machine but not change it.
    std::vector<std::string> as_other;
    // Permission bits do not hold back a superuser, so for one the commands are run as another
    // user. An ordinary user takes away its own write permission instead.
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
        // The other user must be able to reach the machine and read it, so both the root and the
        // directory above it are opened for searching. Otherwise the commands would fail before
        // they came to the change.
        chmod(m.root().c_str(), 0755);
        chmod(std::filesystem::path(m.root()).parent_path().c_str(), 0755);
        chmod(m.real("/dev/loop1").c_str(), 0666);  // the node the other user reads
        as_other = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // Setting the ids can be refused even to a superuser, for example in a container, so it is
        // tried with true first.
        if (run_program({as_other[0], as_other[1], as_other[2], as_other[3], "true"}).exit_status != 0)
            GTEST_SKIP() << "setpriv cannot change to another user here";
    } else {
        // Without write permission on the directory no file can be made or replaced in it. The
        // lock file is closed separately, since the directory's mode does not stop an existing
        // file from being opened for writing.
        chmod(m.real("/mdsim").c_str(), 0555);
        chmod(m.real("/mdsim/lock").c_str(), 0444);
    }
    // For an ordinary user as_other is empty, and mdsim is then run directly.
    const auto attempt = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = as_other;
        argv.push_back(MDSIM_CLI);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    };
    // Some of these would fail for another reason if the machine could be written: md0 has no
    // recovery to finish, for one. That they all report the missing permission shows that the
    // right to change comes first.
    const std::vector<std::vector<std::string>> changes = {
        {"fail", m.root(), "md0", "loop0"},
        {"restore", m.root(), "md0", "loop0"},
        {"remove", m.root(), "md0", "loop0"},
        {"finish", m.root(), "md0"},
        {"inject", m.root(), "request", "HOT_ADD_DISK", "EIO"},
        {"inject", m.root(), "clear"},
        {"mknod", m.root(), "/dev/loop9", "7", "9"},
    };
    for (const auto& args : changes) {
        const auto r = attempt(args);
        EXPECT_EQ(r.exit_status, 1) << args[0];
        EXPECT_TRUE(r.err.starts_with("mdsim: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(": Permission denied\n")) << r.err;
        // One line break means one message: the first failure is reported and the command stops
        // there.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // An interrupted read whose count cannot be saved would be interrupted for
    // ever: it fails instead, every time.
    std::vector<std::string> read_node = as_other;
    for (const std::string& word : m.run_argv({MDSIM_PROBE, "open", "/dev/loop1"})) read_node.push_back(word);
    // Three attempts against a count of two. If the count went down without being saved, or the
    // read were let through once it ran out, the third would give something other than EIO.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run_program(read_node).out, "err EIO\n");
    // Given back so that the state can be read as before; removing the files in the directory also
    // needs write permission on it.
    chmod(m.real("/mdsim").c_str(), 0755);
    // The failed changes and the failed reads must have left no trace, the count of waiting
    // interruptions included.
    EXPECT_EQ(m.mdsim({"state", m.root()}).out, before);
}

TEST(mdsim_cli, a_damaged_state_file_is_named) {
    const std::string scenario = "node /dev/loop0 7 0\narray md0 raid1\nmember loop0\n";
    // An empty message marks a text that is accepted. The fifth content holds a NUL, so its length
    // of 7 is passed to keep the string from ending there, and its literal is split after \x7f
    // because the E would otherwise be read as another hexadecimal digit. The last two rows are
    // valid scenario lines, but not ones that may stand in the state.
    const struct {
        std::string content;
        std::string message;  // after "mdsim: ROOT/mdsim/state"
    } cases[] = {
        // No last newline; loop0 is not the last in sync, which the driver would keep.
        {"generation 3\narray md0 raid1 metadata=1.2 blocks=10\nmember loop1 dev=7:1\nmember loop0 dev=7:0", ""},
        {"generation 3\narray md0 raid1 metadata=1.", ":2: unknown metadata '1.'"},
        {"generation 3\narray md0 raid1\nmember loop0 dev=7:0 desc=99999999999\n",
         ":3: bad number in 'desc=99999999999'"},
        {"generation x\n", ":1: expected: generation NUMBER"},
        {std::string("\x7f" "ELF\0\x01\x02", 7), ":1: unknown directive '\\x7fELF\\x00\\x01\\x02'"},
        {"array md0 raid1\nmember loop0 dev=7:0 detail=\"x\n", ":2: unterminated quote"},
        {"node /dev/loop0 7 0\n", ": holds nodes, devices or directories, which the driver's state has not"},
        {"device 7:0 size=1M\n", ": holds nodes, devices or directories, which the driver's state has not"},
    };
    for (const auto& c : cases) {
        // A new machine for each row, since fail and inject change the state where it is accepted.
        sim_machine m;
        m.create(scenario);
        write_file(m.real("/mdsim/state"), c.content);
        // Two commands that read the state and two that change it. All must refuse with the same
        // message, so a damaged file is not quietly replaced by a command that was about to write
        // it.
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"state", m.root()}, {"mdstat", m.root()}, {"fail", m.root(), "md0", "loop0"},
                 {"inject", m.root(), "clear"}}) {
            const auto r = m.mdsim(args);
            if (c.message.empty()) {
                EXPECT_EQ(r.exit_status, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.exit_status, 1) << args[0] << " " << c.message;
            EXPECT_EQ(r.err, "mdsim: " + m.real("/mdsim/state") + c.message + "\n") << args[0];
        }
        // A program inside the machine is told too, and nothing crashes.
        const auto cat = m.run({"cat", "/proc/mdstat"});
        // A death by signal would give -1, so any status from 0 up means that cat ended by itself.
        // Whether it succeeds is left open.
        EXPECT_GE(cat.exit_status, 0);
        if (!c.message.empty()) {
            // Only the file's name is looked for, because cat may add a message of its own to the
            // one from the preload.
            EXPECT_NE(cat.err.find(m.real("/mdsim/state")), std::string::npos) << cat.err;
        }
    }
    // A state file that cannot be read at all.
    sim_machine m;
    m.create(scenario);
    std::filesystem::remove(m.real("/mdsim/state"));
    // As with the log, a directory under the file's name fails to be read whoever runs the test.
    std::filesystem::create_directory(m.real("/mdsim/state"));
    const auto r = m.mdsim({"state", m.root()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mdsim: " + m.real("/mdsim/state") + ": Is a directory\n");
}

// mdsim record on a machine: an array without superblocks keeps the time it
// was built, which only GET_ARRAY_INFO of its node tells.
TEST(mdsim_record, a_built_array_keeps_its_creation_time) {
    sim_machine m;
    m.create("node /dev/md48 9 48\nnode /dev/loop21 7 21\nnode /dev/loop22 7 22\n"
             "array md48 raid1 metadata=non-persistent blocks=4096 disks=2 ctime=1700000000\n"
             "member loop21\nmember loop22\n");
    // mdsim is itself the program run inside the machine, so the nodes and md driver it records
    // from are the simulated ones.
    const auto r = m.run({MDSIM_CLI, "record"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The spaces on both sides make it a whole field, so a longer number that begins with the same
    // digits would not match.
    EXPECT_NE(r.out.find(" ctime=1700000000 "), std::string::npos) << r.out;
}

}  // namespace
