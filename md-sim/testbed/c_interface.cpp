// SPDX-License-Identifier: GPL-2.0-or-later
// The C interface over the C++ one: a handle holds the machine and the
// message of its last call.
#include <cstdlib>
#include <cstring>
#include <new>

#include "zelmo-mdsim/mdsim.h"
#include "zelmo-mdsim/testbed.h"

// The handle owns the text that mdsim_error and mdsim_message point into, so such a pointer lasts
// only until the next call that stores a message, or mdsim_free.
struct mdsim_machine {
    zelmo::mdsim::machine machine;
    std::string message;
    // Kept apart from message because a call that went well can leave a message too.
    bool failed = false;
};

namespace {

using zelmo::mdsim::result;

// answer() and mdsim_spawn cast between the C and C++ enums by number. The last value of each is
// compared here, 3 for the status and 2 for the isolation, so adding or moving values on one side
// alone can stop the build.
static_assert(static_cast<int>(zelmo::mdsim::status::bad_scenario) == MDSIM_BAD_SCENARIO &&
              static_cast<int>(zelmo::mdsim::isolation::preload_only) == MDSIM_PRELOAD_ONLY);

// Stores the outcome in the handle and turns it into the C status. Calls that return a status end
// here, or in missing() when an argument is NULL, so that the message matches the code returned.
int answer(mdsim_machine* m, const result& r) {
    m->message = r.message;
    m->failed = !r;
    return static_cast<int>(r.code);
}

// A NULL handle has nowhere to keep a message, so the caller then gets the code alone.
int missing(mdsim_machine* m) {
    if (m != nullptr) answer(m, {zelmo::mdsim::status::bad_argument, "a NULL argument"});
    return MDSIM_BAD_ARGUMENT;
}

// TEXT into a string of the caller's.
int hand_over(mdsim_machine* m, const result& r, const std::string& text, char** out) {
    // On failure *out is left as it was, so the caller has nothing to free.
    if (!r) return answer(m, r);
    // Allocated with malloc because the C caller releases it with free(). The extra byte holds the
    // terminator: 10 characters take 11 bytes.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return answer(m, {zelmo::mdsim::status::failed, std::strerror(ENOMEM)});
    // c_str() ends with a NUL, so copying size() + 1 bytes brings the terminator along.
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return answer(m, r);
}

// What READ gives of the machine, into a string of the caller's.
int read_text(mdsim_machine* m, result (zelmo::mdsim::machine::*read)(std::string&) const, char** text) {
    // READ is a pointer to a const member of machine, which lets one body serve the state, mdstat
    // and both log calls.
    if (m == nullptr || text == nullptr) return missing(m);
    std::string out;
    const result r = (m->machine.*read)(out);
    return hand_over(m, r, out, text);
}

// Splits at runs of blanks, tabs and newlines, with no quoting: " slow  200ms " gives {"slow",
// "200ms"}, and blank text gives no words.
std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    for (const char* p = text; *p != '\0';) {
        p += std::strspn(p, " \t\n");
        const size_t length = std::strcspn(p, " \t\n");
        // The length is 0 when only blanks were left before the end, which would otherwise add an
        // empty last word.
        if (length != 0) words.emplace_back(p, length);
        p += length;
    }
    return words;
}

// ARGV must end with NULL, the only thing that stops the loop; a NULL first entry gives an empty
// list.
std::vector<std::string> args_of(char* const argv[]) {
    std::vector<std::string> args;
    for (char* const* a = argv; *a != nullptr; ++a) args.emplace_back(*a);
    return args;
}

}  // namespace

extern "C" {

// The nothrow form returns NULL when memory runs out instead of throwing into a C caller.
mdsim_machine* mdsim_new(void) { return new (std::nothrow) mdsim_machine; }

void mdsim_free(mdsim_machine* m) { delete m; }

int mdsim_make(mdsim_machine* m, const char* scenario, const char* root) {
    if (m == nullptr || scenario == nullptr) return missing(m);
    // A NULL ROOT is allowed and becomes "", which make() takes as a request for a new directory;
    // a std::string cannot be built from NULL.
    return answer(m, m->machine.make(scenario, root != nullptr ? root : ""));
}

int mdsim_open(mdsim_machine* m, const char* root) {
    if (m == nullptr || root == nullptr) return missing(m);
    return answer(m, m->machine.open(root));
}

int mdsim_destroy(mdsim_machine* m) {
    if (m == nullptr) return missing(m);
    return answer(m, m->machine.destroy());
}

// Returns no status and leaves the message of the call before in place.
void mdsim_keep(mdsim_machine* m) {
    if (m != nullptr) m->machine.keep();
}

const char* mdsim_root(const mdsim_machine* m) { return m != nullptr ? m->machine.root().c_str() : ""; }

// Tests failed first, so the message of a call that went well is not handed out as an error.
const char* mdsim_error(const mdsim_machine* m) { return m != nullptr && m->failed ? m->message.c_str() : ""; }

const char* mdsim_message(const mdsim_machine* m) { return m != nullptr ? m->message.c_str() : ""; }

int mdsim_fail(mdsim_machine* m, const char* array, const char* device) {
    if (m == nullptr || array == nullptr || device == nullptr) return missing(m);
    return answer(m, m->machine.fail(array, device));
}

int mdsim_restore(mdsim_machine* m, const char* array, const char* device) {
    if (m == nullptr || array == nullptr || device == nullptr) return missing(m);
    return answer(m, m->machine.restore(array, device));
}

int mdsim_remove(mdsim_machine* m, const char* array, const char* device) {
    if (m == nullptr || array == nullptr || device == nullptr) return missing(m);
    return answer(m, m->machine.remove(array, device));
}

int mdsim_finish(mdsim_machine* m, const char* array) {
    if (m == nullptr || array == nullptr) return missing(m);
    return answer(m, m->machine.finish(array));
}

int mdsim_inject(mdsim_machine* m, const char* words) {
    if (m == nullptr || words == nullptr) return missing(m);
    return answer(m, m->machine.inject(words_of(words)));
}

int mdsim_behave(mdsim_machine* m, const char* device, const char* words) {
    if (m == nullptr || device == nullptr || words == nullptr) return missing(m);
    // "flapping 10s" arrives as {"flapping", "10s"}; blank text arrives as an empty list, which
    // behave() refuses.
    return answer(m, m->machine.behave(device, words_of(words)));
}

int mdsim_advance(mdsim_machine* m, const char* duration) {
    if (m == nullptr || duration == nullptr) return missing(m);
    return answer(m, m->machine.advance(duration));
}

int mdsim_state(mdsim_machine* m, char** text) { return read_text(m, &zelmo::mdsim::machine::state, text); }

int mdsim_mdstat(mdsim_machine* m, char** text) { return read_text(m, &zelmo::mdsim::machine::mdstat, text); }

int mdsim_log(mdsim_machine* m, char** text) { return read_text(m, &zelmo::mdsim::machine::log, text); }

int mdsim_log_json(mdsim_machine* m, char** text) { return read_text(m, &zelmo::mdsim::machine::log_json, text); }

int mdsim_spawn(mdsim_machine* m, char* const argv[], const int fds[3], enum mdsim_isolation how, pid_t* pid) {
    // FDS is left out of this test because NULL is a valid choice for it.
    if (m == nullptr || argv == nullptr || pid == nullptr) return missing(m);
    // C lets a caller pass any integer as the enum, so the range is checked before the cast below.
    if (how < MDSIM_NAMESPACES || how > MDSIM_PRELOAD_ONLY) return answer(m, {zelmo::mdsim::status::bad_argument, "no such isolation"});
    zelmo::mdsim::run_options options;
    // Without FDS the three fields keep their default of -1, this process's own streams.
    if (fds != nullptr) options.in = fds[0], options.out = fds[1], options.err = fds[2];
    options.how = static_cast<zelmo::mdsim::isolation>(how);
    return answer(m, m->machine.spawn(args_of(argv), *pid, options));
}

int mdsim_run(mdsim_machine* m, char* const argv[], int* exit_status) {
    if (m == nullptr || argv == nullptr || exit_status == nullptr) return missing(m);
    // Passes no options, so the program gets the default isolation and this process's streams.
    return answer(m, m->machine.run(args_of(argv), *exit_status));
}

const char* mdsim_version(void) { return zelmo::mdsim::version(); }

}  // extern "C"
