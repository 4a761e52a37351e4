// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine/control_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "machine/behaviours.h"
#include "machine/device_files.h"
#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/root_files.h"
#include "machine/state_store.h"
#include "machine/superblock_io.h"
#include "machine/timeline.h"
#include "machine/user_memory.h"
#include "model/md_abi.h"
#include "model/state.h"
#include "pathnames.h"

namespace mdsim {

namespace {

// A stopped array's disk is deleted (md.c:mddev_delayed_delete, del_gendisk)
// and devtmpfs takes its node /dev/mdN away with it (measured: mdadm --stop
// twice, "error opening /dev/md41: No such file or directory" the second
// time); a node elsewhere, or made of another device, stays.
void drop_array_node(const std::string& root, unsigned minor) {
    const std::string node = root + std::string(paths::dev_dir) + "/md" + std::to_string(minor);
    char target[PATH_MAX];
    const long n = syscall(SYS_readlinkat, AT_FDCWD, node.c_str(), target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = '\0';
    const std::string wanted = "/" + device_name_of({'b', md_major, minor});
    if (std::string_view(target).ends_with(wanted))
        unlink_below(root.c_str(), std::string_view(node).substr(root.size()), 0);
}

}  // namespace

bool interruptible_request(unsigned long request, bool privileged) {
    // md.c:md_ioctl answers these without mddev_lock, and refuses a process
    // without CAP_SYS_ADMIN (md_ioctl_valid) before it.
    // Asked before the guard: nothing here allocates.
    constexpr unsigned long under_mddev_lock[] = {
        hot_remove_disk_request, hot_add_disk_request,  add_new_disk_request,     set_array_info_request,
        set_bitmap_file_request, run_array_request,     stop_array_request,       stop_array_ro_request,
        restart_array_rw_request, clustered_disk_nack_request,
    };
    if (!privileged) return false;
    for (const unsigned long number : under_mddev_lock)
        if (number == kernel_request(request)) return true;
    return false;
}

int acquire_for_request(machine_lock& lock, const char* root, unsigned long request, bool privileged) {
    const bool interruptible = interruptible_request(request, privileged);
    return acquire_waiting(lock, root, interruptible ? interruption::ends_wait : interruption::waits_on);
}

answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid) {
    machine_lock lock;
    const int wait = acquire_for_request(lock, root.c_str(), request, privileged);
    return control_request(root, array_minor, request, value, data, privileged, pid, lock, wait);
}

namespace {

// The caller's record, copied in as the driver does (an address the program
// never mapped is EFAULT, not a fault here), and how the timeline shows the
// request and its argument.
struct copied_in {
    argument_copies copies;
    unsigned char record[sizeof(array_info)] = {};
    bool unreadable = false;
    int disk_number = 0;  // disk_info's first field
    std::string shown;     // the request's name, or its number in hex
    std::string argument = "-";
};
static_assert(sizeof(disk_info) <= sizeof(array_info));

void copy_in(copied_in& in, unsigned long request, uint64_t value, void* data) {
    const unsigned long number = kernel_request(request);
    if (number == set_disk_faulty_request || number == hot_remove_disk_request || number == hot_add_disk_request)
        in.argument = std::to_string(value);
    in.copies = copies_of(request, value);
    in.unreadable = in.copies.in > 0 && !copy_from_user(in.record, data, in.copies.in);
    memcpy(&in.disk_number, in.record, sizeof in.disk_number);
    if (number == get_disk_info_request && !in.unreadable) in.argument = "number=" + std::to_string(in.disk_number);
    const std::string name = request_name(request);
    char hex[32];
    snprintf(hex, sizeof hex, "0x%lx", request);
    in.shown = name.empty() ? hex : name;
}

// The request as the model takes it, with the superblocks it reads of the
// machine's devices.
mdsim::request model_request(const std::string& root, const state& s, unsigned array_minor, unsigned long request,
                             uint64_t value, const copied_in& in) {
    const unsigned long number = kernel_request(request);
    mdsim::request r;
    r.number = request;
    r.array = static_cast<int>(array_minor);
    r.value = value;
    r.disk_number = in.disk_number;
    r.unreadable = in.unreadable;
    if (number == add_new_disk_request) memcpy(&r.disk, in.record, sizeof r.disk);
    if (number == set_array_info_request) memcpy(&r.info, in.record, sizeof r.info);
    if (const auto reads = superblocks_wanted(s, r))
        for (const auto& [major, minor] : reads->devices) r.devices.push_back(read_superblock(root, reads->metadata, major, minor));
    return r;
}

// The answer of the model's reply once the machine kept what it changed.
answer kept_answer(locked_state& locked, const reply& got, bool on_empty) {
    if (locked.unreadable()) {
        // The driver cannot read its own state: nothing is answered from it.
        return {-1, EIO, false};
    }
    if (got.changed && !on_empty && !locked.save(got.next)) {
        // The driver's state cannot be kept: the change did not happen.
        dprintf(2, "mdsim: %s\n", locked.error().c_str());
        return {-1, EIO, false};
    }
    return {got.result, got.error, got.event};
}

// The timeline's entry of the request (its time and process are the
// recorder's): a fault when an injected fault answered it.
timeline_entry request_entry(unsigned array_minor, const copied_in& in, const answer& out, bool by_fault) {
    timeline_entry e;
    e.kind = by_fault ? entry_kind::fault : entry_kind::request;
    e.array = static_cast<int>(array_minor);
    e.what = in.shown;
    e.argument = in.argument;
    e.answer = answer_text(out.result == 0 ? 0 : out.error);
    return e;
}

// Whether an injected fault answers the request, as handle_request finds
// one: after the check of a number the driver does not know.
bool refused_by_fault(const state& s, unsigned long request) {
    const unsigned long number = kernel_request(request);
    if (s.request_faults.empty() || request_name(number).empty()) return false;
    for (const request_fault& f : s.request_faults)
        if (f.request == number) return true;
    return false;
}

}  // namespace

answer control_request(const std::string& root, unsigned array_minor, unsigned long request, uint64_t value,
                       void* data, bool privileged, pid_t pid, machine_lock& lock, int wait) {
    const unsigned long number = kernel_request(request);
    copied_in in;
    copy_in(in, request, value, data);
    if (wait == EINTR) {
        // A signal cut the wait for the lock short, as it cuts mddev_lock.
        const answer out{-1, EINTR, false};
        timeline_entry e = request_entry(array_minor, in, out, false);
        record_entry(root, e, pid);
        return out;
    }

    locked_state locked(root, lock, wait);
    settle_due(locked);
    const state empty;  // a machine without arrays
    const state* s = locked.met() != nullptr ? locked.met() : &empty;
    if (!locked.load_error().empty()) dprintf(2, "mdsim: %s\n", locked.load_error().c_str());

    const mdsim::request r = model_request(root, *s, array_minor, request, value, in);
    reply got = handle_request(*s, r, privileged, [&](unsigned maj, unsigned min) {
        return device_name(root, maj, min);
    });
    wait_ms(request_delay(*s, r, got));
    if (number == get_array_info_request && got.result == 0 && got.array.ctime != 0)
        if (const array* a = s->find(r.array)) got.array.utime = static_cast<int>(last_written(root, *a));
    answer out = kept_answer(locked, got, s == &empty);
    if (out.result == 0 && got.changed && number == stop_array_request && s->find(r.array) != nullptr &&
        got.next.find(r.array) == nullptr)
        drop_array_node(root, array_minor);
    // Requests that copy out change nothing: one whose record cannot be
    // written is EFAULT, as copy_to_user fails it.
    if (out.result == 0 && in.copies.out > 0 && !copy_to_user(data, copied_out(got, request), in.copies.out))
        out = {-1, EFAULT, false};
    timeline_entry e = request_entry(array_minor, in, out, refused_by_fault(*s, request));
    const bool kept = got.changed && s != &empty && out.result == got.result && out.error == got.error;
    if (kept) record_change(root, e, pid, *s, got.next);
    else record_entry(root, e, pid);
    return out;
}

read_outcome read_fault_at(const std::string& root, unsigned major, unsigned minor, machine_lock& lock) {
    locked_state locked(root, lock, 0);
    state* s = locked.get();
    if (s == nullptr) return read_outcome::data;
    const read_outcome outcome = read_fault_for(*s, major, minor);
    if (outcome == read_outcome::interrupted && !locked.save()) return read_outcome::unsaved;
    return outcome;
}

read_outcome read_fault_at(const std::string& root, unsigned major, unsigned minor) {
    // Most machines have no read faults: look without the lock first.
    const auto peek = load_state(root);
    if (!peek || peek->read_faults.empty()) return read_outcome::data;
    machine_lock lock;
    acquire_uninterrupted(lock, root.c_str());
    return read_fault_at(root, major, minor, lock);
}

}  // namespace mdsim
