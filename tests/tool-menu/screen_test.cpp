// SPDX-License-Identifier: GPL-2.0-or-later
// The menu as a person uses it: the real setup in a tmux pane, read back with
// capture-pane and driven with send-keys.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "run_program.h"

namespace {

// Only a bound against hangs; nothing here measures speed.
constexpr auto hang_limit = std::chrono::seconds(30);

// One tmux server on a private socket, with one pane running a command. The
// pane's shell notes the terminal modes before and after, and the exit status.
class tmux_pane {
public:
    // The words after the script become $0 ("sh") and "$@", so the command needs no quoting of its
    // own. The prefix runs first, so a trap or ulimit in it is inherited by the command. The
    // status file is written last: once it has content, the notes on the terminal modes are
    // complete. The paths stand in single quotes and so must not contain one.
    tmux_pane(int columns, int rows, const std::vector<std::string>& command, const std::string& shell_prefix = "") {
        std::vector<std::string> argv = tmux({"new-session", "-d", "-x", std::to_string(columns), "-y",
                                              std::to_string(rows), "sh", "-c",
                                              shell_prefix + "stty -g > '" + dir / "before" + "'; \"$@\"; rc=$?; stty -g > '" +
                                                  dir / "after" + "'; stty -a > '" + dir / "after-all" +
                                                  "'; echo $rc > '" + dir / "status" + "'",
                                              "sh"});
        argv.insert(argv.end(), command.begin(), command.end());
        const program_result result = run_program(argv);
        // A constructor cannot use ASSERT, which returns a value-less result from its function; a
        // failed start therefore shows up here and again in the waits that follow.
        EXPECT_EQ(result.exit_status, 0) << result.err;
    }
    // Runs before the member dir is destroyed, so the socket is still there to reach the server.
    // After kill_server() the command merely fails, and its result is ignored.
    ~tmux_pane() { run_program(tmux({"kill-server"})); }

    std::string capture() const { return run_program(tmux({"capture-pane", "-p"})).out; }
    // Rows count from 0 at the top of the pane. Output that is no number also gives 0.
    int cursor_row() const { return std::atoi(run_program(tmux({"display-message", "-p", "#{cursor_y}"})).out.c_str()); }
    // Takes tmux key names such as "Enter" or "Tab" and returns once they are sent, not once the
    // program has reacted. A test has to wait for a visible effect before it relies on one.
    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> argv = tmux({"send-keys"});
        argv.insert(argv.end(), names.begin(), names.end());
        run_program(argv);
    }
    // Takes the terminal away in the middle of a test. The notes in dir stay readable, as they are
    // plain files outside the server.
    void kill_server() const { run_program(tmux({"kill-server"})); }

    // The exit status the pane's shell noted last, once the command has ended.
    std::string status() const { return noted("status"); }
    // Two missing notes would compare equal, hence the check that the first exists. The second is
    // written after the command ends, so call this after wait_for_status().
    bool terminal_restored() const { return !noted("before").empty() && noted("before") == noted("after"); }
    std::string modes() const { return "before: " + noted("before") + "after: " + noted("after"); }
    // Lines are edited and echoed again: the terminal is out of the menu's raw mode.
    bool terminal_cooked() const {
        // stty writes a mode that is off with a minus, as in "-icanon", which the blank before the
        // word keeps from matching. The blank after "echo" keeps "echoe" and "echok" from
        // matching. The blank added here covers a word at the very start.
        const std::string all = " " + noted("after-all");
        return all.find(" icanon") != std::string::npos && all.find(" echo ") != std::string::npos;
    }

    // Waits until the condition holds, at most the hang limit.
    static bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + hang_limit;
        // The condition is tested before the deadline, so it gets at least one try. A slow
        // condition can overrun the limit by the length of one call.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool wait_for_screen(const std::string& expected) const {
        // The whole pane must match exactly. A half-drawn screen simply does not match yet and is
        // read again.
        return wait_until([&] { return capture() == expected; });
    }
    bool wait_for_status() const {
        // The shell creates the file before echo fills it, so an empty file still counts as not
        // ended.
        return wait_until([&] { return !status().empty(); });
    }

private:
    std::vector<std::string> tmux(std::vector<std::string> arguments) const {
        // The private socket keeps this server apart from one the user may be running, /dev/null
        // replaces the user's configuration, and -u makes tmux write UTF-8 whatever the locale
        // says.
        arguments.insert(arguments.begin(), {"tmux", "-u", "-S", dir / "socket", "-f", "/dev/null"});
        return arguments;
    }
    std::string noted(const std::string& name) const {
        // A note that has not been written yet reads as empty, which lets the waits poll for it.
        return std::filesystem::exists(dir / name) ? read_file(dir / name) : std::string();
    }
    temp_dir dir;
};

// The expected screen from screens/, or with ZELMO_UPDATE_SCREENS set the
// settled actual one written there (to be read by a person before it is committed).
std::string expected_screen(const std::string& name, const tmux_pane& pane) {
    const std::string path = std::string(SCREENS_DIR) + "/" + name;
    if (std::getenv("ZELMO_UPDATE_SCREENS") != nullptr) {
        std::string settled;
        // Settled means two captures half a second apart are equal and hold something besides line
        // ends, so a blank pane before the first drawing is not taken. The result is not checked:
        // when the time runs out, the last capture is written.
        tmux_pane::wait_until([&] {
            const std::string first = pane.capture();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            settled = pane.capture();
            return first == settled && settled.find_first_not_of('\n') != std::string::npos;
        });
        write_file(path, settled);
    }
    // After an update this reads back what was just written, so the caller's comparison runs the
    // same way in both modes.
    return read_file(path);
}

// Gives each test a fresh machine and its marking tool. The machine is a member and the panes are
// locals of the tests, so a pane's server is killed before the folder it works in goes away.
class screen : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from this function alone. A derived SetUp that calls this one must
        // look at IsSkipped() before it goes on.
        if (const std::string why = fake_machine_unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (run_program({"tmux", "-V"}).exit_status != 0) GTEST_SKIP() << "tmux is not installed";
        mark = machine.add_marking_tool();
    }
    // Tools named "Tool 0001" and so on, each marking its number.
    void add_numbered_tools(int count) const {
        std::string lines;
        char name[32];
        for (int i = 1; i <= count; ++i) {
            // Zero padding makes the order by name agree with the order by number, so the tool
            // numbered count is the last of the list. For 7 the line reads: the tool's path, "
            // 7|Tool 0007".
            std::snprintf(name, sizeof name, "Tool %04d", i);
            lines += mark + " " + std::to_string(i) + "|" + name + "\n";
        }
        machine.add_dropin("tools", lines);
    }
    // Checks the first screen, runs the last tool, checks the menu comes back
    // as it was, then quits.
    void run_last_tool_and_quit(tmux_pane& pane, const std::string& screen_file, int count) const {
        // A failed ASSERT leaves this helper but not the test that called it, so a caller should
        // do nothing after it that needs the menu.
        ASSERT_TRUE(pane.wait_for_screen(expected_screen(screen_file, pane)))
            << "expected screen " << screen_file << ", got:\n" << pane.capture();
        // With the blanks that a label has around the name, as in " Tool 0040 ".
        char last[32];
        std::snprintf(last, sizeof last, " Tool %04d ", count);
        pane.keys({"End"});
        ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find(last) != std::string::npos; }));
        // Taken with the list scrolled to its end, so the later comparison also proves that the
        // scroll position survives running a tool.
        const std::string before_run = pane.capture();
        const int current_row = pane.cursor_row();
        pane.keys({"Enter"});
        // The file gathers a line per run, so equality shows that the right tool ran and that it
        // ran once.
        ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == std::to_string(count) + "\n"; })) << machine.ran();
        ASSERT_TRUE(pane.wait_for_screen(before_run)) << "the menu did not come back as it was:\n" << pane.capture();
        EXPECT_EQ(pane.cursor_row(), current_row);
        // From the list over "Run Tool" to "Quit".
        pane.keys({"Tab", "Tab", "Enter"});
        ASSERT_TRUE(pane.wait_for_status());
        EXPECT_EQ(pane.status(), "0\n");
        EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
        // Looked at again after the end: leaving through "Quit" must not have run the current tool
        // once more.
        EXPECT_EQ(machine.ran(), std::to_string(count) + "\n");
    }

    fake_machine machine;
    std::string mark;
};

TEST_F(screen, three_tools_at_80x24_run_by_enter_and_by_the_button) {
    machine.add_dropin("network", mark + " network|Network\n" + mark + " printer|Printer\n");
    // The blanks and the tab around the name must not show in the label. "Disk quotas" comes first
    // in the list, which is why one step down reaches "Network".
    machine.add_dropin("disk", mark + " disk|  Disk quotas\t\n");
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}));
    const std::string expected = expected_screen("three-tools-80x24.txt", pane);
    ASSERT_TRUE(pane.wait_for_screen(expected)) << pane.capture();
    const int first_row = pane.cursor_row();

    pane.keys({"Down"});
    // Waits until the step is visible, so a failure here points to the movement and not to the
    // tool that Enter starts.
    ASSERT_TRUE(pane.wait_until([&] { return pane.cursor_row() == first_row + 1; }));
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "network\n"; })) << machine.ran();
    ASSERT_TRUE(pane.wait_for_screen(expected)) << pane.capture();
    // The screen text does not tell which line is current, so the cursor row is checked
    // separately.
    EXPECT_EQ(pane.cursor_row(), first_row + 1);

    pane.keys({"Tab", "Enter"});  // "Run Tool" runs the same current line
    // The second line shows that the button started the tool again, on the line chosen earlier in
    // the list.
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "network\nnetwork\n"; })) << machine.ran();
    ASSERT_TRUE(pane.wait_for_screen(expected)) << pane.capture();

    pane.keys({"Tab", "Enter"});  // from "Run Tool" to "Quit"
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
    EXPECT_EQ(machine.ran(), "network\nnetwork\n");
}

// Before these entries were passed over, setup blocked on them for ever and
// no menu came.
TEST_F(screen, a_fifo_and_a_link_to_a_zero_device_in_the_drop_in_directory_are_passed_over) {
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(mkfifo((machine.dropin() + "/fifo").c_str(), 0644), 0) << std::strerror(errno);
    // Character device 1,5 is the one behind /dev/zero, whose reads never reach an end. It lies
    // outside the drop-in directory and is reached through a link, so the kind of the link's
    // target has to be looked at, not just that of the entry.
    ASSERT_EQ(mknod(machine.path("zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << std::strerror(errno);
    std::filesystem::create_symlink(machine.path("zero"), machine.dropin() + "/zero");
    machine.add_dropin("tools", mark + " network|Network\n" + mark + " printer|Printer\n" + mark + " disk|  Disk quotas\t\n");
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}));
    // Reads the stored file directly, even when screens are being updated, because the picture
    // must equal that of the test above. The tools stand in one file and in another order here, so
    // this also shows that the list does not keep the order of the lines.
    ASSERT_TRUE(pane.wait_for_screen(read_file(std::string(SCREENS_DIR) + "/three-tools-80x24.txt")))
        << "no menu; setup may hang on the FIFO or the device:\n" << pane.capture();
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
}

TEST_F(screen, no_tools_shows_an_empty_list_and_run_requests_do_nothing) {
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}));
    const std::string expected = expected_screen("no-tools-80x24.txt", pane);
    ASSERT_TRUE(pane.wait_for_screen(expected)) << pane.capture();
    const int list_row = pane.cursor_row();
    pane.keys({"Enter", "Tab"});
    // Keys are handled in order, so once the cursor has left the list, the Enter before the Tab
    // has been dealt with.
    ASSERT_TRUE(pane.wait_until([&] { return pane.cursor_row() != list_row; }));
    const int run_row = pane.cursor_row();
    pane.keys({"Enter", "Tab"});  // "Run Tool", then on to "Quit"
    // Both buttons lie in the same row, so the row stays while the focus moves on to "Quit".
    ASSERT_TRUE(pane.wait_until([&] { return pane.cursor_row() == run_row && pane.capture() == expected; }));
    EXPECT_EQ(pane.status(), "") << "the menu ended on a run request";
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
}

TEST_F(screen, a_missing_drop_in_directory_shows_the_empty_menu) {
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}, false));
    const std::string expected = read_file(std::string(SCREENS_DIR) + "/no-tools-80x24.txt");
    // Waits for either outcome, as status 77 means that the machine could not be built without the
    // directory and the menu will never appear.
    ASSERT_TRUE(pane.wait_until([&] { return pane.status() == "77\n" || pane.capture() == expected; }))
        << pane.capture();
    if (pane.status() == "77\n") GTEST_SKIP() << "this machine has /etc/vantor.d, which cannot be hidden";
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
}

// One screen size with the number of tools to list, and the file that holds the first screen
// expected for them.
struct sized_case {
    const char* screen_file;
    int columns, rows, tools;
};

// Found by GoogleTest through the type's namespace; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const sized_case& c, std::ostream* os) { *os << c.screen_file; }

class sized_screen : public screen, public ::testing::WithParamInterface<sized_case> {};

TEST_P(sized_screen, every_tool_and_both_buttons_can_be_reached) {
    const sized_case& c = GetParam();
    add_numbered_tools(c.tools);
    tmux_pane pane(c.columns, c.rows, machine.run({ZELMO_SETUP}));
    run_last_tool_and_quit(pane, c.screen_file, c.tools);
}

INSTANTIATE_TEST_SUITE_P(tools, sized_screen,
                         ::testing::Values(sized_case{"one-tool-80x24.txt", 80, 24, 1},
                                           sized_case{"40-tools-80x24.txt", 80, 24, 40},
                                           sized_case{"1000-tools-80x24.txt", 80, 24, 1000},
                                           sized_case{"one-tool-50x14.txt", 50, 14, 1},
                                           sized_case{"2-tools-50x14.txt", 50, 14, 2},
                                           sized_case{"3-tools-50x14.txt", 50, 14, 3},
                                           sized_case{"40-tools-50x15.txt", 50, 15, 40}),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores:
                             // "40-tools-80x24.txt" becomes "screen_40_tools_80x24".
                             std::string name = info.param.screen_file;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return "screen_" + name;
                         });

class german_screen : public screen {
protected:
    void SetUp() override {
        screen::SetUp();
        // A skip in the base SetUp only returned from that call, so without this line the work
        // below would still be done.
        if (IsSkipped()) return;
        locales = test_locales();
        if (locales.empty()) GTEST_SKIP() << "the locale de_DE.UTF-8 could not be generated with localedef";
        machine.add_setup_translations();
    }
    std::vector<std::string> german(const std::vector<std::string>& command) const {
        // LOCPATH tells the C library where to find the generated locale. env stands in front of
        // the whole command, so the variables are inherited down to setup.
        std::vector<std::string> argv = {"env", "LC_ALL=de_DE.UTF-8", "LOCPATH=" + locales};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    std::string locales;
};

TEST_F(german_screen, texts_and_tool_names_are_translated) {
    const std::string tools_locale = machine.path("tools-locale");
    // gettext falls back from de_DE.UTF-8 to the plain language, so a catalogue under "de" is
    // found.
    compile_catalogue(
        "msgid \"Network\"\nmsgstr \"Netzwerk\"\n\nmsgid \"Printer\"\nmsgstr \"Drucker\"\n\n"
        "msgid \"Keyboard\"\nmsgstr \"Tastatur\"\n\nmsgid \"Time zone\"\nmsgstr \"Zeitzone\"\n",
        tools_locale + "/de/LC_MESSAGES/zelmotools.mo");
    std::string lines;
    // The third and fourth fields name the domain and the directory of its catalogues, which makes
    // a tool's name translatable apart from setup's own texts.
    for (const char* name : {"Network", "Printer", "Keyboard", "Time zone"})
        lines += mark + " " + name + "|" + name + "|zelmotools|" + tools_locale + "\n";
    // The literal is split after \x96 because a hex escape takes in every hex digit that follows,
    // and the "f" of the word is one.
    lines += mark + " ssh|\xc3\x96" "ffentlicher Schl\xc3\xbc" "ssel\n";  // no catalogue: shown as written
    machine.add_dropin("tools", lines);
    tmux_pane pane(80, 24, german(machine.run({ZELMO_SETUP})));
    ASSERT_TRUE(pane.wait_for_screen(expected_screen("german-80x24.txt", pane))) << pane.capture();
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
}

TEST_F(german_screen, a_longer_root_text_is_cut_to_80_characters) {
    // Replaces setup's own catalogue on this machine. It has just this one entry, so "Choose a
    // Tool" stays English and can be waited for below.
    compile_catalogue("msgid \"Text Mode Setup Utility %-28s (c) 2026 the zelmo authors\"\n"
                      "msgstr \"Ein recht langes Einrichtungsprogramm im Textmodus, Version %-28s (c) 2026 die zelmo-Autoren\"\n",
                      machine.locale() + "/de/LC_MESSAGES/setup.mo");
    // With 100 columns the edge of the screen lies beyond the cut, so a line that ends at 80 was
    // cut by setup.
    tmux_pane pane(100, 24, german(machine.run({ZELMO_SETUP})));
    // "1.15" fills 4 of the 28 places of %-28s, which leaves 24 blanks.
    const std::string filled = "Ein recht langes Einrichtungsprogramm im Textmodus, Version 1.15" + std::string(24, ' ') +
                               " (c) 2026 die zelmo-Autoren";
    // 60 characters stand before the field and the field ends at 88, so the cut falls into its
    // padding: 16 blanks remain behind "1.15" and are dropped on the next line.
    std::string root_line = filled.substr(0, 80);
    root_line.erase(root_line.find_last_not_of(' ') + 1);  // capture-pane drops trailing blanks
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find("Choose a Tool") != std::string::npos; }))
        << pane.capture();
    const std::string shown = pane.capture();
    EXPECT_EQ(shown.substr(0, shown.find('\n')), root_line);
}

// The cut at 80 bytes falls inside a two-byte character: it is left out whole.
TEST_F(german_screen, a_root_text_cut_inside_a_character_loses_that_character) {
    // The 40 letters and the 28 places of the field make 68 bytes, and " (c) 2026 G" brings them
    // to 79. The two bytes of the next character would be the 80th and 81st, so a cut at 80 would
    // keep half of it.
    const std::string prefix(40, 'x');
    compile_catalogue("msgid \"Text Mode Setup Utility %-28s (c) 2026 the zelmo authors\"\n"
                      "msgstr \"" + prefix + "%-28s (c) 2026 G\xc3\xb6ttingen\"\n",
                      machine.locale() + "/de/LC_MESSAGES/setup.mo");
    tmux_pane pane(100, 24, german(machine.run({ZELMO_SETUP})));
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find("Choose a Tool") != std::string::npos; }))
        << pane.capture();
    const std::string shown = pane.capture();
    EXPECT_EQ(shown.substr(0, shown.find('\n')), prefix + "1.15" + std::string(24, ' ') + " (c) 2026 G");
}

// With the terminal gone and hang-ups ignored, newt can read no key: the menu
// ends instead of running the current tool over and over.
TEST_F(screen, a_lost_terminal_ends_the_menu_and_runs_nothing) {
    add_numbered_tools(3);
    // An ignored signal stays ignored across exec, so neither the pane's shell nor setup dies of
    // the hang-up. The shell has to survive to note the status.
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}), "trap '' HUP; ");
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find(" Tool 0003 ") != std::string::npos; }));
    pane.kill_server();
    ASSERT_TRUE(pane.wait_for_status()) << "setup went on without its terminal";
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_EQ(machine.ran(), "");
}

// The command that runs setup, noting its process id (the same process: each
// step execs the next) so that a test can signal it.
std::vector<std::string> noting_pid(const std::string& pid_file) {
    // $$ is the id of the inner shell, and exec keeps it for setup. The second "sh" is $0, so "$@"
    // is the path of setup alone.
    return {"sh", "-c", "echo $$ > '" + pid_file + "'; exec \"$@\"", "sh", ZELMO_SETUP};
}

struct signal_case {
    int signal;
    const char* status;  // as the shell reports an end by the signal
};

// Prints the name without its prefix, such as "TERM".
void PrintTo(const signal_case& c, std::ostream* os) { *os << sigabbrev_np(c.signal); }

class signalled_screen : public screen, public ::testing::WithParamInterface<signal_case> {
protected:
    // Call this once the menu is on the screen, as the id is written before setup starts. An empty
    // file would give 0, and kill() with 0 signals the caller's own process group.
    int setup_pid() const { return std::atoi(read_file(machine.path("pid")).c_str()); }
};

// The menu's raw mode and full screen do not outlive it, and its end is the
// signal's, so that its caller sees why it ended.
TEST_P(signalled_screen, restores_the_terminal_and_ends_by_the_signal) {
    add_numbered_tools(3);
    // SIGQUIT dumps core by default; the limit keeps such a file from being written.
    tmux_pane pane(80, 24, machine.run(noting_pid(machine.path("pid"))), "ulimit -c 0; ");
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find(" Tool 0003 ") != std::string::npos; }))
        << pane.capture();
    ASSERT_EQ(kill(setup_pid(), GetParam().signal), 0) << std::strerror(errno);
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), std::string(GetParam().status) + "\n");
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
    EXPECT_TRUE(pane.terminal_cooked()) << pane.modes();
    // The menu's text must be gone from the pane, which modes alone would not show.
    EXPECT_EQ(pane.capture().find("Choose a Tool"), std::string::npos) << "the full screen was not left:\n"
                                                                      << pane.capture();
    EXPECT_EQ(machine.ran(), "");
}

// A shell reports an end by a signal as 128 plus its number: SIGTERM is 15 and gives 143, SIGHUP 1
// gives 129, SIGINT 2 gives 130, SIGQUIT 3 gives 131.
INSTANTIATE_TEST_SUITE_P(signals, signalled_screen,
                         ::testing::Values(signal_case{.signal = SIGTERM, .status = "143"},
                                           signal_case{.signal = SIGHUP, .status = "129"},
                                           signal_case{.signal = SIGINT, .status = "130"},
                                           signal_case{.signal = SIGQUIT, .status = "131"}),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param.signal)); });

// While a tool runs the terminal is the tool's: an interrupt is the tool's
// alone (the menu waits as system(3) does), and a signal that ends the menu
// leaves the terminal's modes to the tool.
class tool_running_screen : public signalled_screen {
protected:
    void SetUp() override {
        signalled_screen::SetUp();
        if (IsSkipped()) return;
        // The tool notes its start, blocks in read until a line arrives, then notes its end.
        // Between the two notes a test knows that the tool holds the terminal. The command must
        // not contain "|", which ends the field.
        machine.add_dropin("tools", "/bin/sh -c \"echo started >> '" + machine.path("ran") +
                                        "'; read answer; echo ended >> '" + machine.path("ran") + "'\"|Waiting tool\n");
    }
};

TEST_F(tool_running_screen, an_interrupt_during_a_tool_leaves_the_menu_running) {
    tmux_pane pane(80, 24, machine.run(noting_pid(machine.path("pid"))), "ulimit -c 0; ");
    const std::string menu = expected_screen("waiting-tool-80x24.txt", pane);
    ASSERT_TRUE(pane.wait_for_screen(menu)) << pane.capture();
    pane.keys({"Enter"});
    // The signals below must not be sent before the tool runs, or they would end the menu as in
    // the tests above.
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "started\n"; })) << machine.ran();
    // Sent to the menu's process alone, unlike a key press, which signals the whole foreground
    // group. So the tool goes on and can still answer.
    ASSERT_EQ(kill(setup_pid(), SIGINT), 0) << std::strerror(errno);
    ASSERT_EQ(kill(setup_pid(), SIGQUIT), 0) << std::strerror(errno);
    pane.keys({"Enter"});  // the tool's answer
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "started\nended\n"; })) << machine.ran();
    ASSERT_TRUE(pane.wait_for_screen(menu)) << pane.capture();
    // No status yet: the menu has neither ended at once nor acted on the signals after the tool
    // was done.
    EXPECT_EQ(pane.status(), "");
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
}

TEST_F(tool_running_screen, a_terminate_signal_during_a_tool_ends_the_menu_by_that_signal) {
    tmux_pane pane(80, 24, machine.run(noting_pid(machine.path("pid"))), "ulimit -c 0; ");
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find(" Waiting tool ") != std::string::npos; }))
        << pane.capture();
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "started\n"; })) << machine.ran();
    ASSERT_EQ(kill(setup_pid(), SIGTERM), 0) << std::strerror(errno);
    // The tool gets no answer in this test, so the menu has to end while the tool is still waiting
    // in read.
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "143\n");
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
    EXPECT_TRUE(pane.terminal_cooked()) << pane.modes();
}

struct no_terminal_case {
    const char* what;
    std::vector<std::string> env;
    bool in_german;  // needs the test locale and setup's catalogues
    const char* message;
};

void PrintTo(const no_terminal_case& c, std::ostream* os) { *os << c.what; }

class no_terminal : public screen, public ::testing::WithParamInterface<no_terminal_case> {};

// Compared with the complete error output, line ends included, so a further message from setup or
// a library would fail the test.
constexpr char no_terminal_message[] = "\nERROR - You must run setup on a terminal.\n";
constexpr char no_terminal_german[] = "\nFEHLER - Sie m\xc3\xbcssen setup auf einem Terminal ausf\xc3\xbchren.\n";

// Without a controlling terminal and with pipes for every standard stream.
TEST_P(no_terminal, without_a_terminal_setup_says_so_and_exits_2) {
    const no_terminal_case& c = GetParam();
    program_options options;
    options.env = c.env;
    if (c.in_german) {
        const std::string locales = test_locales();
        if (locales.empty()) GTEST_SKIP() << "the locale de_DE.UTF-8 could not be generated with localedef";
        machine.add_setup_translations();
        // Added here and not in the table, as the directory is not known until the locale has been
        // generated.
        options.env.push_back("LOCPATH=" + locales);
    }
    // A new session has no controlling terminal, so /dev/tty cannot serve as a way out either.
    // --wait makes setsid stay and pass on the exit status, which is checked below.
    std::vector<std::string> argv = {"setsid", "--wait"};
    const std::vector<std::string> command = machine.run({ZELMO_SETUP});
    argv.insert(argv.end(), command.begin(), command.end());
    const program_result result = run_program(argv, options);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    terminals, no_terminal,
    ::testing::Values(no_terminal_case{.what = "english", .env = {"TERM=xterm"}, .in_german = false,
                                       .message = no_terminal_message},
                      no_terminal_case{.what = "german", .env = {"TERM=xterm", "LC_ALL=de_DE.UTF-8"}, .in_german = true,
                                       .message = no_terminal_german}),
    [](const auto& info) { return std::string(info.param.what); });

// The screen library would end the program itself, with the status of the
// superuser error.
TEST_F(screen, a_terminal_type_without_a_description_is_no_usable_terminal) {
    add_numbered_tools(1);
    const std::string err = machine.path("err");
    // In the pane standard error is the terminal itself, so an inner shell sends it to a file
    // where it can be compared. env changes TERM for setup alone, replacing the value that tmux
    // gave the pane.
    tmux_pane pane(80, 24,
                   machine.run({"sh", "-c", "\"$@\" 2> '" + err + "'", "sh", "env", "TERM=no-such-terminal", ZELMO_SETUP}));
    ASSERT_TRUE(pane.wait_for_status());
    // The same status and message as with no terminal at all.
    EXPECT_EQ(pane.status(), "2\n");
    EXPECT_EQ(read_file(err), no_terminal_message);
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
}

// A drop-in line binds the menu's own domain to a catalogue whose root text
// takes other arguments: printf would read what was never passed.
TEST_F(german_screen, a_translated_format_with_other_conversions_is_not_used) {
    const std::string other = machine.path("other-locale");
    // The catalogue also translates the window title and the tool's name. Their German texts show
    // that it really was in use while its root text was refused. %n is the worst of the
    // conversions, as it writes through its argument.
    compile_catalogue("msgid \"Text Mode Setup Utility %-28s (c) 2026 the zelmo authors\"\n"
                      "msgstr \"Einrichtung %s %s %s %s %s %n (c) 2026\"\n\n"
                      "msgid \"Choose a Tool\"\nmsgstr \"Werkzeug w\xc3\xa4hlen\"\n\n"
                      "msgid \"Network\"\nmsgstr \"Netzwerk\"\n",
                      other + "/de/LC_MESSAGES/setup.mo");
    // "setup" in the domain field is the menu's own domain, so this line points it to the other
    // directory.
    machine.add_dropin("tools", mark + " network|Network|setup|" + other + "\n");
    tmux_pane pane(80, 24, german(machine.run({ZELMO_SETUP})));
    ASSERT_TRUE(pane.wait_for_screen(expected_screen("other-conversions-80x24.txt", pane))) << pane.capture();
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
}

struct long_name_case {
    const char* screen_file;
    int columns, rows;
};

void PrintTo(const long_name_case& c, std::ostream* os) { *os << c.screen_file; }

class long_name_screen : public screen, public ::testing::WithParamInterface<long_name_case> {};

// Names wider than the screen are cut at its edge, at a character boundary by
// display width; the window stays on the screen and every tool can be run.
TEST_P(long_name_screen, names_wider_than_the_screen_are_cut_and_every_tool_stays_reachable) {
    const long_name_case& c = GetParam();
    std::string german, chinese;
    // Each round is 15 columns in 18 bytes, 300 columns in all, so a cut that counted bytes would
    // come out too short. The literal is split before "en" because "e" is a hex digit.
    for (int i = 0; i < 20; ++i) german += "Gr\xc3\xb6\xc3\x9f" "en\xc3\xa4nderung ";
    for (int i = 0; i < 40; ++i) chinese += "\xe8\xae\xbe\xe7\xbd\xae";  // two characters of two columns each
    // The letters A to D in front fix the order of the list, so End reaches tool 4 and Home tool
    // 1.
    machine.add_dropin("tools", mark + " 1|" + std::string(300, 'A') + "\n" + mark + " 2|B short\n" + mark + " 3|C" +
                                    german + "\n" + mark + " 4|D" + chinese + "\n");
    // C.UTF-8 is enough to decode the names, so this test needs no generated locale.
    tmux_pane pane(c.columns, c.rows, machine.run({"env", "LC_ALL=C.UTF-8", ZELMO_SETUP}));
    ASSERT_TRUE(pane.wait_for_screen(expected_screen(c.screen_file, pane))) << pane.capture();
    pane.keys({"End", "Enter"});
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "4\n"; })) << machine.ran();
    // The next keys must wait until the menu is back, or they could reach the terminal while the
    // tool still has it.
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find("Choose a Tool") != std::string::npos; }));
    pane.keys({"Home", "Enter"});
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "4\n1\n"; })) << machine.ran();
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find("Choose a Tool") != std::string::npos; }));
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
}

INSTANTIATE_TEST_SUITE_P(names, long_name_screen,
                         ::testing::Values(long_name_case{.screen_file = "long-names-80x24.txt", .columns = 80, .rows = 24},
                                           long_name_case{.screen_file = "long-names-41x14.txt", .columns = 41, .rows = 14}),
                         [](const auto& info) {
                             // "long-names-41x14.txt" becomes "long_names_41x14", as a test name
                             // may not hold a dash or a dot.
                             std::string name = info.param.screen_file;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
