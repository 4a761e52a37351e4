// SPDX-License-Identifier: GPL-2.0-or-later
// Node names, the text writers and directory creation, in-process on
// temporary directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "mdctrl.h"
#include "run_program.h"

namespace {

// Calls the text writers and directory makers directly and checks their results, errno, standard
// error and what they leave on disk. build_node_path and make_run_directory take their directory
// from the global run_dir, so the tests swap its contents with run_dir_setting, which puts them
// back at the end of its scope. The directory tests are tables: a function in the row prepares a
// new temporary directory, the call runs with standard error captured, and mode_of reads the
// outcome. Expected modes depend on the process's creation mask, which the mdctrl fixture sets and
// restores.
constexpr char notdir_message[] = "make_directory @ 109: Exists but not as directory\n";

// The rows below count on this size: "/abcdefghijklmn" is 15 characters and fills the array
// exactly with its terminator. The copies in run_dir_setting also rely on sizeof giving the size
// of the array.
static_assert(sizeof run_dir == 16);

// run_dir holds 15 characters, so these tests need a directory with a short
// absolute name: /tmp/XXXXXX (11 characters) leaves room for "/a/b".
class short_dir {
public:
    short_dir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/XXXXXX";
        if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        path_ = tmpl;
    }
    ~short_dir() {
        // With an error_code, remove_all reports a failed removal there instead of throwing a
        // filesystem error out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points run_dir at a test directory and puts the default back afterwards.
class run_dir_setting {
public:
    explicit run_dir_setting(const std::string& dir) {
        // Saved before the length check, so that the destructor has the right bytes to put back
        // even when the name is refused.
        std::memcpy(saved_, run_dir, sizeof saved_);
        // A name of 16 characters is already too long, since the terminator needs the last byte;
        // 15 is the longest that fits.
        if (dir.size() >= sizeof run_dir) {
            ADD_FAILURE() << dir << " does not fit run_dir";
            return;
        }
        std::memcpy(run_dir, dir.c_str(), dir.size() + 1);
    }
    ~run_dir_setting() { std::memcpy(run_dir, saved_, sizeof saved_); }

private:
    char saved_[sizeof run_dir];
};

// Uses lstat, so a symbolic link is reported as itself and not as its target. The result holds the
// file type bits as well as the permissions. It is 0 when lstat fails, which is how the tables
// write an absent path.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

class mdctrl : public ::testing::Test {
protected:
    // The mask belongs to the whole process, so the old one is kept for TearDown. With 022 a
    // directory asked for with 0700 gets just that.
    void SetUp() override { saved_umask_ = umask(022); }
    void TearDown() override { umask(saved_umask_); }
    mode_t saved_umask_ = 0;
};

// In a suite of its own, as GoogleTest does not allow TEST and TEST_F under the same suite name.
TEST(mdctrl_run_dir, starts_as_the_default_run_directory) {
    EXPECT_STREQ(run_dir, "/var/run/zelmo");
}

struct decimal_case {
    int64_t value;
    const char* text;
};

TEST(mdctrl_writers, write_decimal) {
    const decimal_case cases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {1000, "1000"},
        {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
        {-1, "0"},
        {-42, "0"},
        {std::numeric_limits<int64_t>::min(), "0"},
    };
    for (const auto& c : cases) {
        char buffer[32];
        // The fill makes stray writes visible. Writing starts at buffer + 2, which leaves a guard
        // byte in front. For 1000 the terminator must be at buffer[6], with buffer[5] the last
        // digit and buffer[7] still 'x'.
        std::memset(buffer, 'x', sizeof buffer);
        char* end = write_decimal(buffer + 2, c.value);
        const size_t length = std::strlen(c.text);
        EXPECT_EQ(end, buffer + 2 + length) << c.value;
        EXPECT_EQ(*end, '\0') << c.value;
        EXPECT_EQ(std::string(buffer + 2), c.text) << c.value;
        EXPECT_EQ(buffer[1], 'x') << "wrote before the buffer for " << c.value;
        EXPECT_EQ(end[1], 'x') << "wrote past the terminator for " << c.value;
    }
}

// The returned pointer is where the next piece goes, so calls can be chained without measuring the
// text again. "/md" ends at 3, an empty string leaves the end there, and "_disk" moves it to 8.
TEST(mdctrl_writers, append_string_copies_and_returns_the_terminator) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    char* end = append_string(buffer, "/md");
    EXPECT_EQ(end, buffer + 3);
    EXPECT_STREQ(buffer, "/md");
    EXPECT_EQ(buffer[4], 'x');
    end = append_string(end, "");
    EXPECT_EQ(end, buffer + 3);
    EXPECT_EQ(*end, '\0');
    end = append_string(end, "_disk");
    EXPECT_STREQ(buffer, "/md_disk");
    EXPECT_EQ(end, buffer + 8);
}

struct name_case {
    const char* dir;
    int32_t number;
    int32_t slot;
    const char* name;
};

// A negative slot asks for the array's own name, without "_disk". A negative array number is
// written as 0, as write_decimal does, so -4 with slot 1 gives md0_disk1.
TEST(mdctrl_writers, build_node_path) {
    const name_case cases[] = {
        {"/var/run/zelmo", 0, -1, "/var/run/zelmo/md0"},
        {"/var/run/zelmo", 12, 3, "/var/run/zelmo/md12_disk3"},
        {"/var/run/zelmo", 0, 0, "/var/run/zelmo/md0_disk0"},
        {"/var/run/zelmo", 0, 2, "/var/run/zelmo/md0_disk2"},
        {"/var/run/zelmo", 255, 31, "/var/run/zelmo/md255_disk31"},
        {"/var/run/zelmo", 5, -7, "/var/run/zelmo/md5"},
        {"/var/run/zelmo", 7, std::numeric_limits<int32_t>::min(), "/var/run/zelmo/md7"},
        {"/var/run/zelmo", -4, -1, "/var/run/zelmo/md0"},
        {"/var/run/zelmo", -4, 1, "/var/run/zelmo/md0_disk1"},
        // The longest names: 43 characters with the terminator, 44 with a full run_dir.
        {"/var/run/zelmo", std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
         "/var/run/zelmo/md2147483647_disk2147483647"},
        {"/abcdefghijklmn", std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
         "/abcdefghijklmn/md2147483647_disk2147483647"},
        {"/r", 3, -1, "/r/md3"},
    };
    for (const auto& c : cases) {
        run_dir_setting setting(c.dir);
        char buffer[80];
        std::memset(buffer, 'x', sizeof buffer);
        build_node_path(buffer, c.number, c.slot);
        EXPECT_STREQ(buffer, c.name) << c.dir << " " << c.number << " " << c.slot;
        EXPECT_EQ(buffer[std::strlen(c.name) + 1], 'x') << "wrote past the terminator";
    }
    // The sum is 15 for the directory, 3 for "/md", 10 digits, 5 for "_disk", 10 digits and the
    // terminator. A caller's buffer must hold that many bytes.
    EXPECT_EQ(std::strlen("/abcdefghijklmn/md2147483647_disk2147483647") + 1, 44u);
}

// One make_directory case: what the temporary directory holds before, the
// path asked about (relative to it), and what must come out.
struct directory_case {
    const char* what;
    void (*prepare)(const std::string& root);
    const char* path;
    int32_t result;
    int error;  // errno on failure
    // Whether notdir_message is expected on standard error. ENOTDIR alone does not imply it: below
    // a regular file the call fails with that errno and prints nothing.
    bool message;
    mode_t mode_after;  // lstat mode of the path afterwards; 0 for absent
};

void nothing(const std::string&) {}
// The chmod makes the mode independent of the creation mask. 0751 differs from the 0700 of a newly
// made directory, so a changed mode would show.
void make_dir_0751(const std::string& root) {
    mkdir((root + "/d").c_str(), 0751);
    chmod((root + "/d").c_str(), 0751);
}
void make_file(const std::string& root) { write_file(root + "/d", "x"); }
// The link's text is relative and resolves from the directory holding the link, whatever the
// working directory is.
void make_dir_link(const std::string& root) {
    mkdir((root + "/target").c_str(), 0755);
    symlink("target", (root + "/d").c_str());
}
void make_file_link(const std::string& root) {
    write_file(root + "/target", "x");
    symlink("target", (root + "/d").c_str());
}
void make_dangling_link(const std::string& root) { symlink("missing", (root + "/d").c_str()); }
void make_fifo(const std::string& root) { mkfifo((root + "/d").c_str(), 0600); }

TEST_F(mdctrl, make_directory) {
    const directory_case cases[] = {
        {"existing directory keeps its permissions", make_dir_0751, "d", 0, 0, false, S_IFDIR | 0751},
        {"missing, parent exists: made with 0700", nothing, "d", 0, 0, false, S_IFDIR | 0700},
        {"regular file", make_file, "d", -1, ENOTDIR, true, S_IFREG | 0644},
        {"fifo", make_fifo, "d", -1, ENOTDIR, true, S_IFIFO | 0600},
        {"link to a directory", make_dir_link, "d", 0, 0, false, S_IFLNK | 0777},
        {"link to a file", make_file_link, "d", -1, ENOTDIR, true, S_IFLNK | 0777},
        {"dangling link: stat says ENOENT, mkdir then EEXIST", make_dangling_link, "d", -1, EEXIST, false,
         S_IFLNK | 0777},
        {"below a missing directory", nothing, "m/d", -1, ENOENT, false, 0},
        {"below a regular file", make_file, "d/e", -1, ENOTDIR, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir root;
        c.prepare(root.path());
        const std::string path = root / c.path;
        errno = 0;
        testing::internal::CaptureStderr();
        const int32_t result = make_directory(path.c_str());
        // Copied at once, because fetching the captured output may itself change errno.
        const int error = errno;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message ? notdir_message : "");
        EXPECT_EQ(result, c.result);
        // errno means nothing after success: a call that makes a missing directory may well leave
        // ENOENT from looking for it.
        if (c.result != 0) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        EXPECT_EQ(mode_of(path), c.mode_after) << std::oct << mode_of(path);
    }
}

// The mask is 0177, and 0700 without those bits is 0600. The directory maker must leave the mode
// as the mask made it.
TEST_F(mdctrl, make_directory_honours_the_creation_mask) {
    temp_dir root;
    umask(0077 | 0100);
    ASSERT_EQ(make_directory((root / "d").c_str()), 0);
    EXPECT_EQ(mode_of(root / "d"), S_IFDIR | 0600);
}

// make_run_directory on a run_dir below a short temporary directory.
struct run_directory_case {
    const char* what;
    const char* tail;  // appended to the temporary directory's name
    void (*prepare)(const std::string& root);
    int32_t result;
    int error;
    const char* message;
    const char* made;  // directories created, mode 0700, relative, blank-separated
};

// Directories made beforehand get 0755, so they cannot be mistaken for those made by the call,
// which have 0700.
void make_a(const std::string& root) { mkdir((root + "/a").c_str(), 0755); }
void make_a_b(const std::string& root) {
    mkdir((root + "/a").c_str(), 0755);
    mkdir((root + "/a/b").c_str(), 0755);
}
void make_a_file(const std::string& root) { write_file(root + "/a", "x"); }
void make_a_dir_b_file(const std::string& root) {
    mkdir((root + "/a").c_str(), 0755);
    write_file(root + "/a/b", "x");
}

TEST_F(mdctrl, make_run_directory) {
    const run_directory_case cases[] = {
        {"whole chain exists", "/a/b", make_a_b, 0, 0, "", ""},
        {"last missing", "/a/b", make_a, 0, 0, "", "a/b"},
        {"two missing", "/a/b", nothing, 0, 0, "", "a a/b"},
        {"last is a regular file", "/a/b", make_a_dir_b_file, -1, ENOTDIR, notdir_message, ""},
        {"middle is a regular file: the walk stops", "/a/b", make_a_file, -1, ENOTDIR, notdir_message, ""},
        {"trailing slash tries the last one twice", "/ab/", nothing, 0, 0, "", "ab"},
        {"doubled slash", "//a", nothing, 0, 0, "", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        short_dir root;
        c.prepare(root.path());
        // Declared after root, so it is destroyed first and run_dir is put back before the
        // directory is removed. The longest tails are 4 characters, which with the 11 of the
        // temporary name just fit.
        run_dir_setting setting(root.path() + c.tail);
        errno = 0;
        testing::internal::CaptureStderr();
        const int32_t result = make_run_directory();
        const int error = errno;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        std::string made = c.made;
        // Splits the list at blanks: "a a/b" gives "a", then "a/b" from position 2. An empty list
        // runs no pass at all.
        for (size_t start = 0; start < made.size();) {
            size_t end = made.find(' ', start);
            if (end == std::string::npos) end = made.size();
            const std::string dir = made.substr(start, end - start);
            EXPECT_EQ(mode_of(root / dir), S_IFDIR | 0700) << dir;
            start = end + 1;
        }
    }
}

}  // namespace
