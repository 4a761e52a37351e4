// SPDX-License-Identifier: GPL-2.0-or-later
// The catalogue, in-process, on drop-in directories in temporary folders.
#include <libintl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue.h"
#include "fake_system.h"
#include "messages.h"
#include "run_program.h"

namespace {

// Writes drop-in files into a temporary directory, loads them with load_tool_list_from and
// compares the entries that come back. Most tests go through load, which copies the list into
// entry_texts and releases it, so the checks work on values of their own. The fixture catalogue
// supplies the folder and makes it the working directory; not_regular and in_german build on it,
// calling its SetUp first and its TearDown last. The duplicate_removal tests instead pass
// hand-made lists straight to remove_duplicate_tools. Working directory, locale, text domain and
// mounts belong to the whole process, so each fixture has to put back what later tests depend on.
struct entry_texts {
    std::string command, name, domain, locale_dir, sort_key;
    // The defaulted comparison takes in every field, so one EXPECT_EQ on two vectors checks the
    // number, the order and all five texts of the entries.
    bool operator==(const entry_texts&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of entry_texts. Without it a failed comparison would print the bytes of the struct instead of
// its texts.
void PrintTo(const entry_texts& e, std::ostream* os) {
    *os << "{command \"" << e.command << "\", name \"" << e.name << "\", domain \"" << e.domain
        << "\", locale_dir \"" << e.locale_dir << "\", sort_key \"" << e.sort_key << "\"}";
}

std::vector<entry_texts> load(const std::string& dir) {
    tool_list list = load_tool_list_from(dir.c_str());
    std::vector<entry_texts> texts;
    for (std::size_t i = 0; i < list.count; ++i) {
        const tool_entry& e = list.entries[i];
        texts.push_back({e.command, e.name, e.domain, e.locale_dir, e.sort_key});
    }
    // The list can go here because push_back above has already made std::string copies of its C
    // strings.
    release_tool_list(list);
    return texts;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the text just put in, so a replacement that itself contains the
    // pattern cannot loop: replacing X by XX in "aXb" finds X at 1, resumes at 3 and ends with
    // "aXXb".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void make_executable(const std::string& path) {
    write_file(path, "#!/bin/sh\n");
    // An explicit chmod sets the execute bits whatever the umask is; the loader keeps a line only
    // if its command is executable.
    chmod(path.c_str(), 0755);
}

// A drop-in directory and, as the working directory, a folder with the
// executables "tool" and " spaced" (a blank first) and the plain file "plain".
class catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        make_executable(work / "tool");
        make_executable(work / " spaced");
        write_file(work / "plain", "not a program\n");
        std::filesystem::create_directories(dropin());
        // Has to be read before the next line changes the directory, since TearDown returns to it.
        old_dir = std::filesystem::current_path();
        std::filesystem::current_path(work.path());
    }
    // Runs before the member work is destroyed, so the process no longer stands in the folder when
    // that goes away.
    void TearDown() override { std::filesystem::current_path(old_dir); }
    std::string dropin() const { return work / "vantor.d"; }
    std::string tool() const { return work / "tool"; }
    // {T} stands for the absolute path of the executable "tool", {P} for "plain".
    std::string expand(const std::string& text) const {
        // The inner call fills in {T} first, then the outer one looks for {P} in the result; text
        // without either placeholder comes back unchanged.
        return replace_all(replace_all(text, "{T}", tool()), "{P}", work / "plain");
    }

    temp_dir work;
    std::filesystem::path old_dir;
};

// One row of the table below. Both content and expected may hold placeholders, because the real
// paths are known only once the fixture has its folder.
struct line_case {
    const char* title;
    std::string content;  // of one drop-in file
    std::vector<entry_texts> expected;
};


TEST_F(catalogue, lines_become_entries_by_the_line_rules) {
    const std::string T = "{T}";
    const std::string dflt = "/usr/share/locale";
    // A piece of exactly 2047 bytes, then the rest of the physical line as a line of its own.
    const std::string piece_name(2047 - tool().size() - 1, 'a');
    // With a tool path of 30 bytes, piece_name has 2047 - 30 - 1 = 2016 letters, so path, bar and
    // name fill one piece exactly and "{T}|Second" begins the next. "Second" is expected before it
    // because entries come sorted by name and S precedes a bytewise. The row with the NUL byte
    // passes a length, since a string built from the bare literal would end at that byte.
    const std::vector<line_case> cases = {
        {"only a command: its text is the name, in the domain setup", "{T}\n", {{T, T, "setup", dflt, T}}},
        {"command and name", "{T}|Network\n", {{T, "Network", "setup", dflt, T}}},
        {"four fields", "{T}|Network|netdom|/opt/locale\n", {{T, "Network", "netdom", "/opt/locale", T}}},
        {"five or more fields use the first four", "{T}|N|d|/l|extra|more\n", {{T, "N", "d", "/l", T}}},
        {"an option after a blank: the part before it is tested, the command keeps it",
         "{T} --fast|Fast\n", {{T + " --fast", "Fast", "setup", dflt, T + " --fast"}}},
        {"an option after a tab", "{T}\t-v|Verbose\n", {{T + "\t-v", "Verbose", "setup", dflt, T + "\t-v"}}},
        {"a blank first and no file of that whole name: skipped", " tool|Lead\n", {}},
        {"a blank first and a file of that whole name", " spaced|Spaced\n",
         {{" spaced", "Spaced", "setup", dflt, " spaced"}}},
        {"a name without a slash is looked up in the working directory", "tool|Relative\n",
         {{"tool", "Relative", "setup", dflt, "tool"}}},
        {"an empty field closes up", "{T}||Network|netdom\n", {{T, "Network", "netdom", dflt, T}}},
        {"a leading separator stands in sort_key only", "|{T}|Network\n", {{T, "Network", "setup", dflt, "|" + T}}},
        {"several leading separators", "|||{T}|Network\n", {{T, "Network", "setup", dflt, "|||" + T}}},
        {"a comment after the name keeps the blank before it", "{T}|Network #comment\n",
         {{T, "Network ", "setup", dflt, T}}},
        {"a # in field 1 ends the content there", "{T} #|Network\n", {{T + " ", T + " ", "setup", dflt, T + " "}}},
        {"carriage return and line feed", "{T}|Network\r\n", {{T, "Network", "setup", dflt, T}}},
        {"a carriage return ends the content", "{T}|Network\rrest|x\n", {{T, "Network", "setup", dflt, T}}},
        {"last line without a line feed", "{T}|Last", {{T, "Last", "setup", dflt, T}}},
        {"a file that is not executable", "{P}|Plain\n", {}},
        {"no such file", "/nonexistent/tool|Gone\n", {}},
        {"no such file, nor before the blank", "/nonexistent/tool -x|Gone\n", {}},
        {"blank, comment, bar-only and blank-only lines are skipped and the file goes on",
         "\n# comment\n|||\n   \n\t\n{T}|After\n", {{T, "After", "setup", dflt, T}}},
        {"a NUL byte ends the content", std::string("{T}|Na\0me|dom\n", 15), {{T, "Na", "setup", dflt, T}}},
        {"a line longer than 2047 bytes is read in pieces, each a line",
         "{T}|" + piece_name + "{T}|Second\n",
         {{T, "Second", "setup", dflt, T}, {T, piece_name, "setup", dflt, T}}},
        {"lines of one file keep their own fields", "{T} 1|One\n{T} 2|Two|d2\n",
         {{T + " 1", "One", "setup", dflt, T + " 1"}, {T + " 2", "Two", "d2", dflt, T + " 2"}}},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.title);
        // Every row writes the same file name, so the directory holds one drop-in file at a time
        // and no row sees the lines of another.
        write_file(dropin() + "/tools", expand(c.content));
        std::vector<entry_texts> expected = c.expected;
        // The rows are const, so the placeholders are filled in on a copy. sort_key needs it too,
        // as it repeats the command, with any leading bars before it.
        for (entry_texts& e : expected)
            for (std::string* text : {&e.command, &e.name, &e.domain, &e.locale_dir, &e.sort_key}) *text = expand(*text);
        EXPECT_EQ(load(dropin()), expected);
    }
}

TEST_F(catalogue, drop_in_files_are_judged_by_their_names) {
    // Near misses of the rejected names: "x.qel" and "a.qelnex" resemble "x.qelnew" but must be
    // read. The name of 255 bytes is the longest that common Linux file systems accept.
    const std::vector<std::string> read = {"tools", "net.conf", "x.qel", "a.qelnex", std::string(255, 'n')};
    const std::vector<std::string> passed_over = {
        ".hidden", "tools~", "a~b",          "#tools#",       "#tools",     "tools#",      "a!b",
        "x.qelnew", "x.qelsave", "x.qelorig", "x.qelnew.1", "x.qelsave-old", "x.qelorig~",
    };
    // Each file holds one tool named after the file itself, so the loaded names tell directly
    // which files were read.
    for (const auto& names : {read, passed_over})
        for (const std::string& name : names) write_file(dropin() + "/" + name, tool() + "|" + name + "\n");
    std::vector<std::string> names;
    for (const entry_texts& e : load(dropin())) names.push_back(e.name);
    std::vector<std::string> expected = read;
    // std::sort compares bytes, which agrees with the order of the loader only in the C locale.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(catalogue, missing_or_empty_drop_in_directory_gives_an_empty_list) {
    EXPECT_TRUE(load(work / "no-such-directory").empty());
    EXPECT_TRUE(load(dropin()).empty());
    // The line in this file is valid, so an empty result shows that a regular file given in place
    // of the directory is not read as a drop-in file.
    write_file(work / "a-file", tool() + "|Tool\n");
    EXPECT_TRUE(load(work / "a-file").empty());
}

TEST_F(catalogue, equal_names_leave_the_entry_whose_sort_key_sorts_first) {
    // "Same" occurs with the keys ending in b, a and c, spread over two files. The one ending in a
    // wins although its file is neither the only nor the first one by name, so duplicates are
    // settled after all files are merged.
    write_file(dropin() + "/one", tool() + " b|Same\n" + tool() + " d|Other\n");
    write_file(dropin() + "/two", tool() + " a|Same\n" + tool() + " c|Same\n");
    const std::vector<entry_texts> expected = {
        {tool() + " d", "Other", "setup", "/usr/share/locale", tool() + " d"},
        {tool() + " a", "Same", "setup", "/usr/share/locale", tool() + " a"},
    };
    EXPECT_EQ(load(dropin()), expected);
}

// Only the valid lines of a directory full of bad input become tools.
TEST_F(catalogue, bad_input_only_leaves_its_valid_lines) {
    // The fixed seed gives the same bytes on every run, as the standard defines the output of
    // mt19937, so a failure can be repeated.
    std::mt19937 random(20260101);
    std::string garbage;
    for (int i = 0; i < 256 * 1024; ++i) garbage.push_back(static_cast<char>(random() & 0xff));
    write_file(dropin() + "/garbage", garbage);
    write_file(dropin() + "/unreadable", garbage);
    // Mode 0 does not stop root from reading. The file therefore holds the same garbage, which
    // yields no tool whether it is opened or not.
    chmod((dropin() + "/unreadable").c_str(), 0);
    // The 1048576 letters come in 512 pieces of 2047 bytes and a last one of 512, none of which
    // names a file. The line feed then ends that piece, so the valid line behind it starts afresh.
    write_file(dropin() + "/megabyte", std::string(1 << 20, 'a') + "\n" + tool() + "|After a megabyte\n");
    std::string fields = tool() + "|Many fields|fielddom|/field/dir";
    // The extra fields push the line far beyond 2047 bytes. Its first piece gives the entry; the
    // later ones start inside the run of fields, where no text names an executable.
    for (int i = 0; i < 5000; ++i) fields += "|f" + std::to_string(i);
    write_file(dropin() + "/fields", fields + "\n");
    // A NUL ends the content of a piece, so the 4096 NUL bytes count as empty lines and reading
    // goes on to the valid one.
    write_file(dropin() + "/nul", std::string(4096, '\0') + "\n" + tool() + "|After NUL\n");
    std::filesystem::create_directories(dropin() + "/directory.d");
    // The line is valid, so "Inner" would turn up in the result if the loader went down into
    // subdirectories.
    write_file(dropin() + "/directory.d/inner", tool() + "|Inner\n");
    std::filesystem::create_symlink(work / "nowhere", dropin() + "/dangling");
    // A link to itself fails with ELOOP when followed, whereas the dangling one above fails with
    // ENOENT; neither may stop the other files from loading.
    std::filesystem::create_symlink(dropin() + "/loop", dropin() + "/loop");
    write_file(dropin() + "/good", tool() + "|Good\n");

    std::vector<std::string> names;
    for (const entry_texts& e : load(dropin())) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"After NUL", "After a megabyte", "Good", "Many fields"}));
}

// Reading a FIFO or a device never ends; such entries, and sockets, are
// passed over, also behind a link. A link to a regular file is read.
class not_regular : public catalogue {
protected:
    void SetUp() override {
        catalogue::SetUp();
        write_file(dropin() + "/good", tool() + "|Good\n");
        // Lies beside the drop-in directory, so "Linked" can reach the list only through the link
        // made next.
        write_file(work / "outside", tool() + "|Linked\n");
        std::filesystem::create_symlink(work / "outside", dropin() + "/link-to-file");
        alarm(30);  // only a bound against the hang: SIGALRM ends the test binary
    }
    void TearDown() override {
        // The pending alarm has to be cancelled first, or it would later kill the binary in the
        // middle of some other test.
        alarm(0);
        catalogue::TearDown();
    }
    std::vector<std::string> names() {
        std::vector<std::string> loaded;
        for (const entry_texts& e : load(dropin())) loaded.push_back(e.name);
        return loaded;
    }
    // In the order of the loader, by name. Having both entries shows that the odd files were
    // passed over without ending the load early.
    const std::vector<std::string> regular_only = {"Good", "Linked"};
};

TEST_F(not_regular, fifos_and_sockets_are_passed_over) {
    // Nobody opens the writing end, so a plain blocking open for reading would wait here until the
    // alarm.
    ASSERT_EQ(mkfifo((dropin() + "/fifo").c_str(), 0644), 0) << std::strerror(errno);
    ASSERT_EQ(mkfifo((work / "fifo-outside").c_str(), 0644), 0) << std::strerror(errno);
    std::filesystem::create_symlink(work / "fifo-outside", dropin() + "/link-to-fifo");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dropin() + "/socket";
    // Strictly less leaves room for the closing NUL that strcpy writes: with the 108 bytes of
    // sun_path on Linux, a path may have at most 107.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // bind alone creates the socket's node in the directory, so no listen is needed.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(names(), regular_only);
    close(listener);
}

TEST_F(not_regular, devices_are_passed_over) {
    // A node of the zero device (1:5) of the test's own, never the machine's /dev.
    if (mknod((work / "zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    // The first node doubles as the probe: it stands outside the drop-in directory and is reached
    // through this link. Once it could be made, a failure of the two mknod calls below is an error
    // and no longer a reason to skip.
    std::filesystem::create_symlink(work / "zero", dropin() + "/link-to-zero");
    ASSERT_EQ(mknod((dropin() + "/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << std::strerror(errno);
    ASSERT_EQ(mknod((dropin() + "/block").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0) << std::strerror(errno);
    EXPECT_EQ(names(), regular_only);
}

// Entries made by hand, identified by sort_key, for the duplicate removal alone.
tool_list make_list(const std::vector<std::pair<std::string, std::string>>& names_and_keys) {
    tool_list list;
    list.count = names_and_keys.size();
    // One entry more than needed, so that an empty list does not ask calloc for zero bytes.
    list.entries = static_cast<tool_entry*>(std::calloc(list.count + 1, sizeof(tool_entry)));
    for (std::size_t i = 0; i < list.count; ++i) {
        const auto& [name, key] = names_and_keys[i];
        // The values go in by position and must follow the field order of tool_entry. Each text is
        // a separate strdup, even the key used twice, so no two fields share memory when the list
        // is released.
        list.entries[i] = {strdup(name.c_str()), strdup(key.c_str()), strdup("setup"), strdup("/l"), strdup(key.c_str())};
    }
    return list;
}

std::vector<std::string> sort_keys(const tool_list& list) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < list.count; ++i) keys.emplace_back(list.entries[i].sort_key);
    return keys;
}

TEST(duplicate_removal, keeps_the_first_of_each_run_in_order) {
    struct removal_case {
        const char* title;
        std::vector<std::pair<std::string, std::string>> sorted;
        std::vector<std::string> kept;
    };
    // Rows must be sorted by name, as the removal looks for runs of neighbours. In "a run at the
    // end" the names A, B, C, C, C leave a1, b1 and c1, the first key of each run.
    const std::vector<removal_case> cases = {
        {"no entries", {}, {}},
        {"one entry", {{"A", "a1"}}, {"a1"}},
        {"no duplicates", {{"A", "a1"}, {"B", "b1"}, {"C", "c1"}}, {"a1", "b1", "c1"}},
        {"a run at the end", {{"A", "a1"}, {"B", "b1"}, {"C", "c1"}, {"C", "c2"}, {"C", "c3"}}, {"a1", "b1", "c1"}},
        {"all the same name", {{"S", "s1"}, {"S", "s2"}, {"S", "s3"}, {"S", "s4"}}, {"s1"}},
        {"runs at the start and inside", {{"A", "a1"}, {"A", "a2"}, {"B", "b1"}, {"C", "c1"}, {"C", "c2"}, {"D", "d1"}},
         {"a1", "b1", "c1", "d1"}},
        {"names equal only up to a prefix stay", {{"Net", "n1"}, {"Net ", "n2"}, {"Network", "n3"}}, {"n1", "n2", "n3"}},
    };
    for (const removal_case& c : cases) {
        SCOPED_TRACE(c.title);
        tool_list list = make_list(c.sorted);
        remove_duplicate_tools(list);
        EXPECT_EQ(sort_keys(list), c.kept);
        release_tool_list(list);
    }
}

// A quadratic removal would not finish within the test's time bound.
TEST(duplicate_removal, a_long_run_of_equal_names_leaves_one) {
    std::vector<std::pair<std::string, std::string>> sorted;
    // Closing the gap after every single removal would move about 200000 * 200000 / 2, or 20
    // billion, entries.
    for (int i = 0; i < 200000; ++i) sorted.emplace_back("Same", "k" + std::to_string(i));
    // A different name behind the run shows that the entry after it is kept and moved up.
    sorted.emplace_back("Zeta", "z");
    tool_list list = make_list(sorted);
    remove_duplicate_tools(list);
    EXPECT_EQ(sort_keys(list), (std::vector<std::string>{"k0", "z"}));
    release_tool_list(list);
}

// In the locale de_DE.UTF-8, with a private mount namespace in which the
// test's own folder stands at /usr/share/locale.
class in_german : public catalogue {
protected:
    void SetUp() override {
        // Comes before any skip, because GoogleTest calls TearDown even after a skipped SetUp, and
        // the base TearDown needs old_dir.
        catalogue::SetUp();
        const std::string locales = test_locales();
        if (locales.empty()) GTEST_SKIP() << "the locale de_DE.UTF-8 could not be generated with localedef";
        if (geteuid() != 0) GTEST_SKIP() << "binding over /usr/share/locale needs root";
        if (!std::filesystem::is_directory("/usr/share/locale")) GTEST_SKIP() << "this machine has no /usr/share/locale";
        // The new namespace starts with the propagation of the old one, so everything is made
        // private before the bind; otherwise the mount could show up on the real machine. unshare
        // is not undone: the process stays in this namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        std::filesystem::create_directories(work / "system-locale");
        if (mount((work / "system-locale").c_str(), "/usr/share/locale", nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "cannot bind over /usr/share/locale: " << std::strerror(errno);
        bound = true;
        // LOCPATH must be set before setlocale, which looks there for the generated locale.
        // LANGUAGE is cleared because gettext prefers it to the locale when it picks a
        // translation.
        setenv("LOCPATH", locales.c_str(), 1);
        unsetenv("LANGUAGE");
        if (std::setlocale(LC_ALL, german_locale) == nullptr) GTEST_SKIP() << "setlocale de_DE.UTF-8 failed";
        textdomain(program_domain);
        bindtextdomain(program_domain, "/usr/share/locale");
    }
    void TearDown() override {
        // Back to the C locale, since the tests of the plain fixture expect bytewise order.
        std::setlocale(LC_ALL, "C");
        // MNT_DETACH takes the mount away at once even if something still uses it; a plain unmount
        // would fail as busy.
        if (bound) umount2("/usr/share/locale", MNT_DETACH);
        catalogue::TearDown();
    }
    // The catalogue of "setup" at /usr/share/locale; the same in every test,
    // since a process keeps the catalogues it has loaded.
    void add_system_catalogue() const {
        compile_catalogue("msgid \"Printer\"\nmsgstr \"Drucker\"\n\nmsgid \"Quit\"\nmsgstr \"Beenden\"\n",
                          work / "system-locale/de/LC_MESSAGES/setup.mo");
    }
    bool bound = false;
};

TEST_F(in_german, names_are_translated_in_the_domain_and_directory_of_their_line) {
    const std::string own = work / "own-locale";
    compile_catalogue("msgid \"Network\"\nmsgstr \"Netzwerk\"\n\nmsgid \"Net\"\nmsgstr \"Netzwerk\"\n",
                      own + "/de/LC_MESSAGES/zelmotest.mo");
    add_system_catalogue();
    write_file(dropin() + "/one", tool() + " a|Network|zelmotest|" + own + "\n" +
                                      tool() + " b|Untranslated|zelmotest|" + own + "\n" +
                                      tool() + " c|Printer\n");
    write_file(dropin() + "/two", tool() + " d|Net|zelmotest|" + own + "\n");
    std::vector<std::pair<std::string, std::string>> names_and_keys;
    // Only name and sort_key are kept: the key still tells which line an entry came from after its
    // name has been translated.
    for (const entry_texts& e : load(dropin())) names_and_keys.emplace_back(e.name, e.sort_key);
    // "Network" (a) and "Net" (d) both become "Netzwerk", and only a stays, so duplicates are
    // judged by the translated name. The order follows the translation too: "Printer" would stand
    // after "Netzwerk", "Drucker" stands before it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Drucker", tool() + " c"}, {"Netzwerk", tool() + " a"}, {"Untranslated", tool() + " b"}};
    EXPECT_EQ(names_and_keys, expected);
}

TEST_F(in_german, a_line_that_binds_setup_elsewhere_moves_the_programs_own_texts) {
    const std::string elsewhere = work / "elsewhere";
    compile_catalogue("msgid \"Alpha\"\nmsgstr \"Alfa\"\n\nmsgid \"Quit\"\nmsgstr \"Ende\"\n",
                      elsewhere + "/de/LC_MESSAGES/setup.mo");
    add_system_catalogue();
    // Fixes the starting point, the text from the system catalogue, so that the check at the end
    // shows a change.
    EXPECT_STREQ(translate("Quit"), "Beenden");
    write_file(dropin() + "/tools", tool() + "|Alpha|setup|" + elsewhere + "\n");
    const std::vector<entry_texts> entries = load(dropin());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Alfa");
    // gettext keeps one directory per domain for the whole process. Loading a line that names
    // "setup" with another directory therefore also redirects the program's own texts.
    EXPECT_STREQ(translate("Quit"), "Ende");
}

TEST_F(in_german, names_sort_in_the_collation_of_the_locale) {
    // The file name is the tool name without its first byte, "ebra" for "Zebra", so the order of
    // the files cannot pass for that of the names.
    for (const char* name : {"Zebra", "birne", "\xc3\x84rger", "Apfel"})
        write_file(dropin() + "/" + std::string(name).substr(1), tool() + "|" + name + "\n");
    std::vector<std::string> names;
    for (const entry_texts& e : load(dropin())) names.push_back(e.name);
    // The umlaut sorts beside A, and case does not separate "birne" from "Zebra", unlike in the
    // bytewise test below.
    EXPECT_EQ(names, (std::vector<std::string>{"Apfel", "\xc3\x84rger", "birne", "Zebra"}));
}

TEST_F(catalogue, names_sort_bytewise_in_the_c_locale) {
    for (const char* name : {"Zebra", "birne", "\xc3\x84rger", "Apfel"})
        write_file(dropin() + "/" + std::string(name).substr(1), tool() + "|" + name + "\n");
    std::vector<std::string> names;
    for (const entry_texts& e : load(dropin())) names.push_back(e.name);
    // By first byte: A is 0x41, Z 0x5a, b 0x62 and the umlaut begins with 0xc3, so it comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"Apfel", "Zebra", "birne", "\xc3\x84rger"}));
}

}  // namespace
