// SPDX-License-Identifier: GPL-2.0-or-later
// A machine made, opened, read and removed.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine/behaviours.h"
#include "machine/create_machine.h"
#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/mdstat_file.h"
#include "machine/root_files.h"
#include "machine/routes.h"
#include "machine/state_store.h"
#include "machine/timeline.h"
#include "model/scenario_text.h"
#include "model/timeline_text.h"
#include "pathnames.h"
#include "testbed/machine_access.h"
#include "zelmo-mdsim/testbed.h"

namespace zelmo::mdsim {
namespace {

namespace sim = ::mdsim;
namespace bed = ::mdsim::testbed;

result failed(std::string message) { return {status::failed, std::move(message)}; }

// A directory of the machine that its owner may not write or search, made
// so that everything below it can be removed.
int open_up(const char* path, const struct stat* st, int type, FTW*) {
    if (type == FTW_D && (st->st_mode & S_IRWXU) != S_IRWXU) chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

int remove_entry(const char* path, const struct stat*, int type, FTW*) {
    const int rc = type == FTW_DP ? rmdir(path) : unlink(path);
    return rc == 0 || errno == ENOENT ? 0 : errno;
}

// The tree at ROOT removed without following a link or crossing into another
// file system mounted below it; 0 or the errno that stopped it.
int remove_tree(const std::string& root) {
    constexpr int open_dirs = 32;
    nftw(root.c_str(), open_up, open_dirs, FTW_PHYS | FTW_MOUNT);
    const int rc = nftw(root.c_str(), remove_entry, open_dirs, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return rc < 0 ? errno : rc;
}

// Whether the directory at ROOT is one that mdsim create made, or one that
// serves a status file of its own.
bool machine_at(const std::string& root) {
    struct stat st;
    return (stat(sim::lock_dir(root).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
           stat(sim::raw_mdstat_path(root).c_str(), &st) == 0;
}

}  // namespace

machine::machine(machine&& other) noexcept
    : root_(std::move(other.root_)), name_(std::move(other.name_)), owned_(other.owned_) {
    other.root_.clear();
    other.owned_ = false;
}

machine& machine::operator=(machine&& other) noexcept {
    if (this != &other) {
        if (owned_) destroy();
        root_ = std::move(other.root_);
        name_ = std::move(other.name_);
        owned_ = other.owned_;
        other.root_.clear();
        other.owned_ = false;
    }
    return *this;
}

machine::~machine() {
    if (owned_) destroy();
}

result machine::make(const std::string& scenario_text, const std::string& root, const std::string& origin) {
    if (!root_.empty()) return failed(name_ + ": this object has a machine already");
    std::string error;
    const auto sc = sim::parse_scenario(scenario_text, origin.empty() ? "scenario" : origin, error,
                                        sim::machine_path_problem);
    if (!sc) return {status::bad_scenario, error};
    std::string dir = root;
    if (root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mdsim.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return failed(pattern + ": " + std::strerror(errno));
        dir = pattern;
    }
    if (sim::create_machine(dir, *sc, error) != 0) {
        if (root.empty()) rmdir(dir.c_str());
        return failed(error);
    }
    sim::timeline_entry entry = sim::command_entry("create", -1, {origin.empty() ? "scenario" : origin});
    sim::record_change(dir, entry, getpid(), sim::state(), sc->driver);
    char real[PATH_MAX];
    if (const int err = bed::resolve_directory(dir.c_str(), real); err != 0) return failed(dir + ": " + std::strerror(err));
    root_ = real;
    name_ = root.empty() ? root_ : root;
    owned_ = root.empty();
    return {};
}

result machine::open(const std::string& root) {
    if (!root_.empty()) return failed(name_ + ": this object has a machine already");
    std::string problem;
    std::string real = bed::resolve_machine_dir(root, problem);
    if (real.empty()) return failed(problem);
    if (!machine_at(real)) return failed(bed::not_a_machine(root));
    root_ = std::move(real);
    name_ = root;
    owned_ = false;
    return {};
}

result machine::destroy() {
    if (root_.empty()) return failed("no machine");
    const int err = remove_tree(root_);
    if (err != 0) return failed(name_ + ": cannot be removed: " + std::strerror(err));
    root_.clear();
    owned_ = false;
    return {};
}

result machine::state(std::string& text) const {
    if (root_.empty()) return failed("no machine");
    std::string problem;
    const auto s = bed::machine_state(root_, name_, problem);
    if (!s) return failed(problem);
    // The machine's nodes and directories too, so that the text makes the
    // same machine again.
    sim::scenario sc;
    sc.driver = *s;
    if (!sim::machine_files(root_, sc, problem)) return failed(problem);
    text = sim::format_scenario(sc);
    return {};
}

result machine::mdstat(std::string& text) const {
    if (root_.empty()) return failed("no machine");
    // What has fallen due is there for this look too, as for a program's.
    sim::settle_due_unlocked(root_);
    std::string damage;
    sim::load_state(root_, damage);
    if (!damage.empty()) return failed(damage);
    sim::mdstat_view view = sim::view_mdstat(root_);
    // Neither a driver's state nor a raw status file: nothing of a machine.
    if (view.error == ENOENT) return failed(bed::not_a_machine(name_));
    if (view.error != 0) return failed(name_ + ": " + paths::mdstat + ": " + std::strerror(view.error));
    text = std::move(view.text);
    return {};
}

result machine::log(std::string& text) const {
    if (root_.empty()) return failed("no machine");
    sim::settle_due_unlocked(root_);
    const std::string log = sim::log_path(root_);
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return failed(log + ": " + std::strerror(errno));
    text.clear();
    if (fd < 0) {
        // No request yet: an empty log, on a machine.
        struct stat st;
        return stat(sim::state_path(root_).c_str(), &st) == 0 ? result{} : failed(bed::not_a_machine(name_));
    }
    const int err = sim::read_pieces(fd, [&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    close(fd);
    return err == 0 ? result{} : failed(log + ": " + std::strerror(err));
}

result machine::log_json(std::string& text) const {
    std::string lines;
    if (result r = log(lines); !r) return r;
    text.clear();
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        // A line of no entry (a log of an older form) is passed over, as mdsim log does.
        if (const auto e = sim::parse_entry(std::string_view(lines).substr(at, end - at)))
            text += sim::format_entry_json(*e) + "\n";
        at = end + 1;
    }
    return {};
}

const char* version() { return MDSIM_VERSION; }

}  // namespace zelmo::mdsim
