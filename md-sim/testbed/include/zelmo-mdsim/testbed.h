// SPDX-License-Identifier: GPL-2.0-or-later
// The test bed: simulated md machines made, driven and read from a program,
// as the mdsim command does from the shell. A machine is a directory; a
// program run in it sees the machine's md driver, /dev, /sys and /proc. No
// call throws: each says how it went in a result.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelmo::mdsim {

// How a call went. The message is what the mdsim command reports, without
// its "mdsim: "; of a call that went well, what it did when there is more
// to know (a behaviour given, the next failure of a flapping device).
enum class status : int {
    ok = 0,
    failed = 1,        // the work could not be done (mdsim's exit status 1)
    bad_argument = 2,  // an argument it cannot take (mdsim's exit status 2)
    bad_scenario = 3,  // a scenario's text is wrong: the message is "ORIGIN:LINE: ..." (exit status 1)
};

struct result {
    status code = status::ok;
    std::string message;
    explicit operator bool() const { return code == status::ok; }
};

// How a program run in the machine is kept there.
enum class isolation : int {
    namespaces,          // the machine's own namespaces, or the preload alone where none can be made
    require_namespaces,  // the machine's namespaces or nothing
    preload_only,        // the preload alone: the host's /run, a path the preload does not send to the machine
};

struct run_options {
    // The program's standard input, output and error; -1: this process's own.
    int in = -1;
    int out = -1;
    int err = -1;
    isolation how = isolation::namespaces;
};

// What a program run to its end left.
struct completed {
    int exit_status = 0;  // its exit status, or 128 + the signal that ended it
    std::string out;      // its standard output and error
    std::string err;
};

// A scenario built up in code: the lines of a scenario file (mdsim-scenario(5))
// for make(). Each call adds lines and returns the builder.
class scenario {
public:
    // An array line "array NAME PERSONALITY OPTIONS", then a member line for
    // each of MEMBERS ("sdb1", or with its options: "sdb1 faulty"); unless
    // nodes(false) came first, a node /dev/NAME for the array and for each
    // member whose number the name gives as the kernel's names do (sdXN:
    // 8:16*X+N, loopN: 7:N) or a dev=MAJOR:MINOR option says.
    scenario& array(const std::string& name, const std::string& personality, const std::vector<std::string>& members,
                    const std::string& options = {});
    // node PATH MAJOR MINOR: a block node of the machine.
    scenario& node(const std::string& path, unsigned major, unsigned minor);
    // Any line of the syntax, as it stands.
    scenario& line(const std::string& text);
    // Whether array() adds the nodes of what it names.
    scenario& nodes(bool add);
    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool nodes_ = true;
};

// One machine. Moved, never copied; a machine this object made in a
// directory of its own (make() without a directory) is removed with it,
// unless keep() was called.
class machine {
public:
    machine() = default;
    machine(machine&& other) noexcept;
    machine& operator=(machine&& other) noexcept;
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;
    ~machine();

    // Makes a machine from SCENARIO's text in ROOT, an empty or missing
    // directory whose parent exists; with ROOT empty, in a new directory
    // below $TMPDIR (or /tmp), removed with this object. ORIGIN names the
    // text in messages ("scenario" when empty).
    result make(const std::string& scenario_text, const std::string& root = {}, const std::string& origin = {});
    // A machine that mdsim create (or make) made, left where it is.
    result open(const std::string& root);
    // Removes the machine's directory now, whoever made it.
    result destroy();
    // Leaves a machine made in a directory of its own in place when this
    // object goes.
    void keep() { owned_ = false; }

    // The machine's directory, absolute; empty when there is none.
    const std::string& root() const { return root_; }
    // The directory as it was named to make() or open(), for messages.
    const std::string& name() const { return name_; }

    // As a failing disk, a re-plugged one, or an unplugged one: the
    // member DEVICE (its name, MAJOR:MINOR or a path of the machine) of
    // ARRAY (mdN or N) failed, restored (re-added, or added as a spare),
    // or removed.
    result fail(const std::string& array, const std::string& device);
    result restore(const std::string& array, const std::string& device);
    result remove(const std::string& array, const std::string& device);
    // A recovery held on the machine, finished.
    result finish(const std::string& array);
    // A fault, in the words of `mdsim inject`: {"request", "HOT_ADD_DISK",
    // "EIO", "always"}, {"read", "sdb1", "empty", "1"}, {"mdstat",
    // "unreadable"}; {"clear"} takes every one away.
    result inject(const std::vector<std::string>& words);

    // DEVICE given a behaviour over time, in the words of `mdsim behave`:
    // {"dead"}, {"flapping", "10s"}, {"slow", "200ms"}, {"fail-after", "5"};
    // {"normal"} takes it away. The message says what it did.
    result behave(const std::string& device, const std::vector<std::string>& what);

    // The machine's clock moved DURATION ahead ("250ms", "90s", "5m", "2h",
    // "1d"): what falls due meanwhile (a flapping device's failure) happens
    // now. The message says how far ahead the clock is and what failed.
    result advance(const std::string& duration);

    // The driver's state and the machine's files as a scenario that makes
    // the same machine again.
    result state(std::string& text) const;
    // /proc/mdstat as a program in the machine reads it.
    result mdstat(std::string& text) const;
    // The machine's timeline (mdsim log --all): an entry a line, each
    // request, attribute write, command and fault as it came.
    result log(std::string& text) const;
    // The same, an entry a JSON object a line (mdsim log --json --all).
    result log_json(std::string& text) const;

    // Starts ARGV[0] (looked up in PATH) in the machine; its process id in
    // pid, for the caller to wait for.
    result spawn(const std::vector<std::string>& argv, pid_t& pid, const run_options& options = {}) const;
    // Runs ARGV in the machine to its end, with this process's standard
    // streams unless options says otherwise: its exit status in exit_status.
    result run(const std::vector<std::string>& argv, int& exit_status, const run_options& options = {}) const;
    // Runs ARGV in the machine to its end with INPUT on its standard input,
    // its output and errors kept in done.
    result run(const std::vector<std::string>& argv, completed& done, const std::string& input = {},
               isolation how = isolation::namespaces) const;

private:
    std::string root_;
    std::string name_;
    bool owned_ = false;
};

// Whether TEXT names an array as the calls take it: mdN, or N alone.
bool is_array_name(const std::string& text);

// The version of the library, as mdsim --version prints it.
const char* version();

}  // namespace zelmo::mdsim
