// The one way tests run a real binary: capture stdout and stderr, report the
// exit status, and kill it if it hangs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct program_result {
    std::string out;
    std::string err;
    int exit_status = -1;  // exit code when the program exited
    int signal = 0;        // signal number when it was killed by one
    bool timed_out = false;
};

struct program_options {
    std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    std::string stdin_text;
    std::string working_dir;
    std::chrono::milliseconds hang_limit{std::chrono::seconds(60)};
};

program_result run_program(const std::vector<std::string>& argv, const program_options& options = {});

// Reads a whole file; the test fails (via ADD_FAILURE) when it cannot.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
