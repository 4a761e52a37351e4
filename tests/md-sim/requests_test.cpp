// SPDX-License-Identifier: GPL-2.0-or-later
// Records a request passes by address, copied in and out as the md driver
// copies them (EFAULT for an address that cannot be read or written), and
// the md requests the model answers without running them.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/control_request.h"
#include "machine/mdstat_file.h"
#include "machine/user_memory.h"
#include "mdstat_lines.h"
#include "model/driver_rules.h"
#include "model/md_abi.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "model/superblock.h"
#include "run_program.h"
#include "rules_support.h"
#include "sim_machine.h"

namespace {

// Three pages: read-write, read-only, not mapped.
class pages {
public:
    // The order matters: both pages are filled while they are still writable, then the second is
    // protected. The third is mapped and then unmapped so that a hole lies directly behind the
    // second page.
    pages() {
        // Protection and unmapping work on whole pages, so the size is asked of the system rather
        // than fixed.
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 3 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // An EXPECT, since the framework's ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<char*>(p);
        memset(base_, 'r', 2 * size_);
        EXPECT_EQ(mprotect(base_ + size_, size_, PROT_READ), 0);
        EXPECT_EQ(munmap(base_ + 2 * size_, size_), 0);
    }
    // Two pages, not three: the third was given back in the constructor, and its addresses may
    // since belong to another mapping.
    ~pages() { munmap(base_, 2 * size_); }
    // A copy would unmap the same two pages a second time.
    pages(const pages&) = delete;
    pages& operator=(const pages&) = delete;
    char* writable() const { return base_; }
    char* read_only() const { return base_ + size_; }
    // An address to pass on, not to read through. Taking 4 from it gives the last four bytes of
    // the read-only page, which the cases use for a copy that crosses the boundary.
    char* unmapped() const { return base_ + 2 * size_; }
    size_t size() const { return size_; }

private:
    char* base_ = nullptr;
    size_t size_ = 0;
};

TEST(user_memory, copies_fail_where_the_kernels_copies_fault) {
    const pages p;
    // A copy must succeed over its whole length. Eight bytes from unmapped() - 4 have four
    // readable bytes and four in the hole, so they fail both ways; eight from read_only() - 4 can
    // be read in full but not written. A copy of no bytes succeeds even at null.
    const struct {
        const char* what;
        char* at;
        size_t size;
        bool readable, writable;
    } cases[] = {
        {.what = "read-write", .at = p.writable(), .size = 8, .readable = true, .writable = true},
        {.what = "read-only", .at = p.read_only(), .size = 8, .readable = true, .writable = false},
        {.what = "not mapped", .at = p.unmapped(), .size = 8, .readable = false, .writable = false},
        {.what = "running into a page not mapped", .at = p.unmapped() - 4, .size = 8, .readable = false,
         .writable = false},
        {.what = "running into a read-only page", .at = p.read_only() - 4, .size = 8, .readable = true,
         .writable = false},
        {.what = "null", .at = nullptr, .size = 8, .readable = false, .writable = false},
        {.what = "nothing at null", .at = nullptr, .size = 0, .readable = true, .writable = true},
    };
    for (const auto& c : cases) {
        char in[8] = {};
        // ENOTTY is a marker that a failed copy would not be expected to leave behind, so finding
        // it again after both copies shows that they kept the caller's errno.
        errno = ENOTTY;
        EXPECT_EQ(mdsim::copy_from_user(in, c.at, c.size), c.readable) << c.what;
        EXPECT_EQ(errno, ENOTTY) << c.what << ": errno is left alone";
        // The size check keeps the null row out of the comparison, which reads c.at directly. The
        // readable check does the same for addresses that would fault.
        if (c.readable && c.size > 0) {
            EXPECT_EQ(std::string(in, c.size), std::string(c.at, c.size)) << c.what;
        }
        // Eight characters without a terminating zero, so the comparison below builds its string
        // with an explicit length.
        const char out[8] = {'w', 'r', 'i', 't', 't', 'e', 'n', '!'};
        EXPECT_EQ(mdsim::copy_to_user(c.at, out, c.size), c.writable) << c.what;
        EXPECT_EQ(errno, ENOTTY) << c.what;
        // Contents are compared only after a copy that should succeed. What a failed copy left in
        // the bytes before the boundary is not checked here.
        if (c.writable && c.size > 0) {
            EXPECT_EQ(std::string(c.at, c.size), std::string(out, c.size)) << c.what;
        }
    }
    EXPECT_EQ(std::string(p.read_only(), 8), "rrrrrrrr") << "a read-only page stays as it was";
}

TEST(user_memory, what_each_request_copies) {
    // The in and out sizes are those of the md records: a version is 3 ints (12 bytes), an array
    // record 18 ints (72), a disk record 5 ints (20) and a bitmap file name 4096 bytes. value is
    // the request's argument, and these rows use it only to tell null from not null. The last row
    // sets a bit above the low 32 and expects the same answer as RAID_VERSION, as the kernel takes
    // an ioctl number as 32 bits.
    const struct {
        unsigned long request;
        uint64_t value;
        size_t in, out;
    } cases[] = {
        {.request = mdsim::raid_version_request, .value = 1, .in = 0, .out = 12},
        {.request = mdsim::get_array_info_request, .value = 1, .in = 0, .out = 72},
        {.request = mdsim::get_disk_info_request, .value = 1, .in = 20, .out = 20},
        {.request = mdsim::get_bitmap_file_request, .value = 1, .in = 0, .out = 4096},
        {.request = mdsim::add_new_disk_request, .value = 1, .in = 20, .out = 0},
        {.request = mdsim::set_array_info_request, .value = 1, .in = 72, .out = 0},
        // md_ioctl takes a null SET_ARRAY_INFO for a record of zeros.
        {.request = mdsim::set_array_info_request, .value = 0, .in = 0, .out = 0},
        {.request = mdsim::set_disk_faulty_request, .value = 1, .in = 0, .out = 0},
        {.request = mdsim::run_array_request, .value = 1, .in = 0, .out = 0},
        {.request = 0x100000000UL | mdsim::raid_version_request, .value = 1, .in = 0, .out = 12},
    };
    // in is what must be read from the caller before the request is handled, out what is written
    // back afterwards. GET_DISK_INFO has both, since its record carries the number asked for and
    // then the answer.
    for (const auto& c : cases) {
        const mdsim::argument_copies got = mdsim::copies_of(c.request, c.value);
        EXPECT_EQ(got.in, c.in) << std::hex << c.request;
        EXPECT_EQ(got.out, c.out) << std::hex << c.request;
    }
}

// A writable mirror md1, a read-only one md2, an auto-read-only one md3 with
// a spare and a resync held back, an inactive md4, and md5 whose journal is
// faulty; no array at minor 9.
const char* const machine_text =
    "array md1 raid1 blocks=1024\nmember loop0 dev=7:0\nmember loop1 dev=7:1\n"
    "array md2 raid1 blocks=1024 readonly=yes\nmember loop2 dev=7:2\nmember loop3 dev=7:3\n"
    "array md3 raid1 blocks=1024 readonly=auto disks=2 progress=\"\tresync=PENDING\"\nmember loop4 dev=7:4\n"
    "member loop5 dev=7:5 spare\n"
    "array md4 raid5 blocks=2048 inactive\nmember loop6 dev=7:6 spare\n"
    "array md5 raid5 blocks=2048 readonly=yes disks=3\nmember loop7 dev=7:7\nmember loop8 dev=7:8\n"
    "member loop9 dev=7:9\nmember loop10 dev=7:10 journal faulty\n";

TEST(other_requests, answer_as_md_ioctl_or_as_not_simulated) {
    const mdsim::state s = parse(machine_text);
    // A scenario that parsed to fewer arrays would turn many of the expected errors into ENODEV,
    // so the count is settled before the cases run.
    ASSERT_EQ(s.arrays.size(), 5u);
    using mdsim::request;
    // A row that gives neither result nor error expects success. shown and the result are
    // independent: a request on the auto-read-only md3 can be refused and still leave the array
    // writable, so such rows carry both an error and new lines.
    const struct {
        const char* what;
        request req;
        int result = 0, error = 0;
        const char* shown = nullptr;  // the array's lines afterwards, when it changes
    } cases[] = {
        // Served without the array's mutex, on any minor.
        {.what = "GET_BITMAP_FILE", .req = {.number = mdsim::get_bitmap_file_request, .array = 1}},
        {.what = "GET_BITMAP_FILE, no array", .req = {.number = mdsim::get_bitmap_file_request, .array = 9}},
        {.what = "GET_BITMAP_FILE, inactive", .req = {.number = mdsim::get_bitmap_file_request, .array = 4}},
        {.what = "GET_DISK_INFO of a record that cannot be read",
         .req = {.number = mdsim::get_disk_info_request, .array = 1, .unreadable = true},
         .result = -1,
         .error = EFAULT},
        {.what = "GET_DISK_INFO, no array: ENODEV first",
         .req = {.number = mdsim::get_disk_info_request, .array = 9, .unreadable = true},
         .result = -1,
         .error = ENODEV},
        // SET_ARRAY_INFO copies its record before anything else.
        {.what = "SET_ARRAY_INFO unreadable",
         .req = {.number = mdsim::set_array_info_request, .array = 9, .value = 1, .unreadable = true},
         .result = -1,
         .error = EFAULT},
        {.what = "SET_ARRAY_INFO",
         .req = {.number = mdsim::set_array_info_request, .array = 1},
         .result = -1,
         .error = EOPNOTSUPP},
        // Before an array is set up only the requests that make one.
        {.what = "RESTART_ARRAY_RW, no array",
         .req = {.number = mdsim::restart_array_rw_request, .array = 9},
         .result = -1,
         .error = ENODEV},
        {.what = "CLUSTERED_DISK_NACK, inactive",
         .req = {.number = mdsim::clustered_disk_nack_request, .array = 4},
         .result = -1,
         .error = ENODEV},
        {.what = "RUN_ARRAY, no devices",
         .req = {.number = mdsim::run_array_request, .array = 9},
         .result = -1,
         .error = EINVAL},
        {.what = "RUN_ARRAY, inactive, no member's superblock read",
         .req = {.number = mdsim::run_array_request, .array = 4},
         .result = -1,
         .error = EINVAL},
        {.what = "ADD_NEW_DISK unreadable, no array",
         .req = {.number = mdsim::add_new_disk_request, .array = 9, .unreadable = true},
         .result = -1,
         .error = EFAULT},
        {.what = "ADD_NEW_DISK of device 0:0, inactive: no such device",
         .req = {.number = mdsim::add_new_disk_request, .array = 4},
         .result = -1,
         .error = ENXIO},
        {.what = "STOP_ARRAY_RO, no array",
         .req = {.number = mdsim::stop_array_ro_request, .array = 9},
         .result = -1,
         .error = ENODEV},
        {.what = "STOP_ARRAY_RO",
         .req = {.number = mdsim::stop_array_ro_request, .array = 1},
         .shown = "md1 : active (read-only) raid1 loop1[1] loop0[0]\n      1024 blocks super 1.2 [2/2] [UU]"},
        {.what = "STOP_ARRAY_RO, read-only",
         .req = {.number = mdsim::stop_array_ro_request, .array = 2},
         .result = -1,
         .error = ENXIO},
        {.what = "SET_BITMAP_FILE",
         .req = {.number = mdsim::set_bitmap_file_request, .array = 1},
         .result = -1,
         .error = EOPNOTSUPP},
        // On a writable array.
        {.what = "RESTART_ARRAY_RW, writable",
         .req = {.number = mdsim::restart_array_rw_request, .array = 1},
         .result = -1,
         .error = EBUSY},
        {.what = "RUN_ARRAY, running",
         .req = {.number = mdsim::run_array_request, .array = 1},
         .result = -1,
         .error = EBUSY},
        {.what = "CLUSTERED_DISK_NACK, not clustered",
         .req = {.number = mdsim::clustered_disk_nack_request, .array = 1},
         .result = -1,
         .error = EINVAL},
        // On a read-only array: refused but for RESTART_ARRAY_RW.
        {.what = "RUN_ARRAY, read-only",
         .req = {.number = mdsim::run_array_request, .array = 2},
         .result = -1,
         .error = EROFS},
        {.what = "CLUSTERED_DISK_NACK, read-only",
         .req = {.number = mdsim::clustered_disk_nack_request, .array = 2},
         .result = -1,
         .error = EROFS},
        {.what = "SET_BITMAP_FILE, read-only",
         .req = {.number = mdsim::set_bitmap_file_request, .array = 2},
         .result = -1,
         .error = EROFS},
        {.what = "RESTART_ARRAY_RW, read-only",
         .req = {.number = mdsim::restart_array_rw_request, .array = 2},
         .shown = "md2 : active raid1 loop3[1] loop2[0]\n      1024 blocks super 1.2 [2/2] [UU]"},
        {.what = "RESTART_ARRAY_RW, read-only without its journal",
         .req = {.number = mdsim::restart_array_rw_request, .array = 5},
         .result = -1,
         .error = EINVAL},
        // An auto-read-only array turns writable first: its spare takes the
        // free slot, the resync held back has run.
        {.what = "CLUSTERED_DISK_NACK, auto-read-only",
         .req = {.number = mdsim::clustered_disk_nack_request, .array = 3},
         .result = -1,
         .error = EINVAL,
         .shown = "md3 : active raid1 loop5[1] loop4[0]\n      1024 blocks super 1.2 [2/2] [UU]"},
        {.what = "RUN_ARRAY, auto-read-only",
         .req = {.number = mdsim::run_array_request, .array = 3},
         .result = -1,
         .error = EBUSY,
         .shown = "md3 : active raid1 loop5[1] loop4[0]\n      1024 blocks super 1.2 [2/2] [UU]"},
        {.what = "SET_BITMAP_FILE, auto-read-only: unchanged",
         .req = {.number = mdsim::set_bitmap_file_request, .array = 3},
         .result = -1,
         .error = EOPNOTSUPP},
    };
    for (const auto& c : cases) {
        // Every row starts from the same s, because handle_request returns the new state in the
        // reply instead of changing its argument. STOP_ARRAY_RO turns md1 read-only in one row,
        // and RESTART_ARRAY_RW still finds it writable in a later one.
        const mdsim::reply r = mdsim::handle_request(s, c.req, true, loop_names);
        EXPECT_EQ(r.result, c.result) << c.what;
        // Comparing names rather than numbers makes a failure print EBUSY or EINVAL instead of a
        // bare integer.
        EXPECT_EQ(mdsim::errno_name(r.error), mdsim::errno_name(c.error)) << c.what;
        // None of these rows expects an event, not even those that change an array between
        // read-only and writable.
        EXPECT_FALSE(r.event) << c.what;
        // A row without shown expects no change at all, so a new row whose request alters the
        // array has to give its lines.
        if (c.shown != nullptr) {
            EXPECT_TRUE(r.changed) << c.what;
            EXPECT_EQ(array_lines(r.next, c.req.array), c.shown) << c.what;
        } else {
            EXPECT_FALSE(r.changed) << c.what;
        }
        // Every one but the three reading requests needs the privilege.
        EXPECT_EQ(mdsim::handle_request(s, c.req, false, loop_names).error,
                  mdsim::reading_request(c.req.number) ? r.error : EACCES)
            << c.what;
    }
    // No array is named, as this request is answered the same for any minor.
    const mdsim::reply bitmap = mdsim::handle_request(s, {.number = mdsim::get_bitmap_file_request}, true, {});
    const auto* file = static_cast<const mdsim::bitmap_file_info*>(mdsim::copied_out(bitmap, mdsim::get_bitmap_file_request));
    ASSERT_NE(file, nullptr);
    // The string is built with the full length, so all 4096 bytes are compared. Reading it as a C
    // string would stop at the first zero and miss stale bytes behind it.
    EXPECT_EQ(std::string(file->pathname, sizeof file->pathname), std::string(4096, '\0'));
    // The second argument selects the record to hand back. RUN_ARRAY writes nothing to the caller,
    // so there is none.
    EXPECT_EQ(mdsim::copied_out(bitmap, mdsim::run_array_request), nullptr);
}

// control_request copies what the caller passed: the order of the errors is
// md_ioctl's, and each answer is logged as it was given.
TEST(other_requests, records_at_addresses_that_cannot_be_copied_are_efault) {
    sim_machine m;
    // The device nodes come first and the members name them; the members carry no dev= here,
    // unlike in the scenarios given to parse.
    m.create("node /dev/loop0 7 0\nnode /dev/loop1 7 1\narray md1 raid1 blocks=1024\nmember loop0\nmember loop1\n");
    const pages p;
    // The rows pair a bad address with a present or a missing array to fix which error wins.
    // GET_ARRAY_INFO at an unmapped address is EFAULT on md1 but ENODEV on minor 9, as the array
    // is looked up before anything is copied out. A null SET_ARRAY_INFO is not a fault: it reaches
    // md1 and is refused there, and it succeeds on minor 2, where no array exists.
    const struct {
        unsigned minor;
        unsigned long request;
        void* at;
        int result = 0, error = 0;
    } cases[] = {
        {.minor = 1, .request = mdsim::raid_version_request, .at = nullptr, .result = -1, .error = EFAULT},
        {.minor = 1, .request = mdsim::raid_version_request, .at = p.read_only(), .result = -1, .error = EFAULT},
        {.minor = 1, .request = mdsim::raid_version_request, .at = p.writable()},
        {.minor = 1, .request = mdsim::get_array_info_request, .at = p.unmapped(), .result = -1, .error = EFAULT},
        {.minor = 9, .request = mdsim::get_array_info_request, .at = p.unmapped(), .result = -1, .error = ENODEV},
        {.minor = 1, .request = mdsim::get_disk_info_request, .at = p.unmapped(), .result = -1, .error = EFAULT},
        {.minor = 1, .request = mdsim::get_disk_info_request, .at = p.read_only(), .result = -1, .error = EFAULT},
        {.minor = 9, .request = mdsim::get_disk_info_request, .at = p.unmapped(), .result = -1, .error = ENODEV},
        {.minor = 1, .request = mdsim::get_bitmap_file_request, .at = p.read_only(), .result = -1, .error = EFAULT},
        {.minor = 1, .request = mdsim::add_new_disk_request, .at = p.unmapped(), .result = -1, .error = EFAULT},
        {.minor = 1, .request = mdsim::set_array_info_request, .at = nullptr, .result = -1, .error = EOPNOTSUPP},
        {.minor = 2, .request = mdsim::set_array_info_request, .at = nullptr},
    };
    for (const auto& c : cases) {
        // The address goes in twice, as an integer and as a pointer. The rows share one machine,
        // so what a request changes is there for the rows after it.
        const mdsim::answer a = mdsim::control_request(m.root(), c.minor, c.request, reinterpret_cast<uintptr_t>(c.at),
                                                       c.at, true, 4242);
        EXPECT_EQ(a.result, c.result) << mdsim::request_name(c.request);
        EXPECT_EQ(mdsim::errno_name(a.error), mdsim::errno_name(c.error)) << mdsim::request_name(c.request);
    }
    EXPECT_EQ(std::string(p.read_only(), 4), "rrrr") << "nothing was written to the read-only page";
    // The version is three ints, 0, 90 and 3, in little-endian order; 90 is the character Z. The
    // length 12 is needed because the literal holds zero bytes. RAID_VERSION is the one row that
    // points at the writable page, so nothing else can have written there.
    EXPECT_EQ(std::string(p.writable(), 12), std::string("\0\0\0\0Z\0\0\0\3\0\0\0", 12)) << "0.90.3";
    // One line for each row, in the order of the calls, with "-" where there is no detail or no
    // error. GET_DISK_INFO at the read-only page could read its record but not write the answer,
    // so its number is logged: four 'r' bytes are 0x72727272, or 1920103026. At the unmapped page
    // the record was never read, and the line has "-" instead.
    EXPECT_EQ(m.logged(), (std::vector<std::string>{
                             "md1 RAID_VERSION - -1 EFAULT",
                             "md1 RAID_VERSION - -1 EFAULT",
                             "md1 RAID_VERSION - 0 -",
                             "md1 GET_ARRAY_INFO - -1 EFAULT",
                             "md9 GET_ARRAY_INFO - -1 ENODEV",
                             "md1 GET_DISK_INFO - -1 EFAULT",
                             "md1 GET_DISK_INFO number=1920103026 -1 EFAULT",
                             "md9 GET_DISK_INFO - -1 ENODEV",
                             "md1 GET_BITMAP_FILE - -1 EFAULT",
                             "md1 ADD_NEW_DISK - -1 EFAULT",
                             "md1 SET_ARRAY_INFO - -1 EOPNOTSUPP",
                             "md2 SET_ARRAY_INFO - 0 -",
                         }));
}

// The superblocks member_superblock writes for each member of the array
// of that number in the scenario, as the machine reads them for the driver;
// "7:9" gets none.
std::vector<mdsim::device_superblock> superblocks_of(const mdsim::state& s, int number) {
    std::vector<mdsim::device_superblock> out;
    // Both lists are searched, because a stopped array is no longer among the running ones while
    // its members' superblocks stay on their devices.
    for (const auto* list : {&s.arrays, &s.stopped})
        for (const auto& a : *list) {
            if (a.number != number) continue;
            for (const auto& m : a.members) {
                mdsim::device_superblock d;
                d.major = m.major;
                d.minor = m.minor;
                d.present = true;
                d.check = mdsim::superblock_check::ok;
                // The device size is 4 MiB in bytes, and the update count comes from the array.
                mdsim::member_superblock(a, m, 4 << 20, 1, d.sb);
                // The place of a 1.2 superblock, the format of both arrays this is called for.
                d.offset = 4096;
                out.push_back(d);
            }
        }
    // The device exists but its check is left at the default. Adding 7:9 therefore gives EINVAL,
    // while 7:8, which is not in the list at all, gives ENXIO.
    mdsim::device_superblock blank;
    blank.major = 7;
    blank.minor = 9;
    blank.present = true;
    out.push_back(blank);
    return out;
}

// An array stopped, then put together again as mdadm does it: SET_ARRAY_INFO
// with the metadata alone, ADD_NEW_DISK of each member (the one to start
// from last), RUN_ARRAY; the refusals on the way, each leaving the state as
// it was.
TEST(assembly, stop_set_up_add_run_and_the_refusals) {
    // Not const, unlike the state in the other tests: step() replaces it after each request, so
    // every line below depends on the ones before it.
    mdsim::state s = parse(
        "array md1 raid1 blocks=3072 disks=2 name=h:1\nmember loop0 dev=7:0\nmember loop1 dev=7:1\n"
        "array md3 raid5 blocks=4096 disks=3 chunk=512\nmember loop4 dev=7:4\nmember loop5 dev=7:5\n"
        "member loop6 dev=7:6\n");
    // Read before anything is stopped or changed. Those of md3 are kept apart and not const, as
    // their counts are edited further down.
    const auto supers = superblocks_of(s, 1);
    auto other = superblocks_of(s, 3);
    using mdsim::request;
    // Runs one request against s, checks its answer and moves s on to the state after it. The
    // reply is returned for callers that also look at the event.
    const auto step = [&](request r, int result = 0, int error = 0) {
        // Overwrites whatever devices the request brought along, so a request with a list of its
        // own cannot go through step().
        r.devices = supers;
        r.devices.insert(r.devices.end(), other.begin(), other.end());
        const mdsim::reply got = mdsim::handle_request(s, r, true, loop_names);
        EXPECT_EQ(got.result, result) << mdsim::request_name(r.number);
        EXPECT_EQ(mdsim::errno_name(got.error), mdsim::errno_name(error)) << mdsim::request_name(r.number);
        // Holds for every refusal sent through here. The failed RUN_ARRAY of md3 at the end does
        // change the state, and so calls handle_request itself.
        if (result != 0) {
            EXPECT_FALSE(got.changed) << mdsim::request_name(r.number);
        }
        s = mdsim::state_after(s, got);
        return got;
    };
    const auto disk = [](int major, int minor) {
        request r{.number = mdsim::add_new_disk_request, .array = 1};
        // The fields are number, major, minor, slot and state. Number and slot stay 0 for every
        // device, yet loop1 is listed as loop1[1] below: its place comes from its superblock, not
        // from this record.
        r.disk = {0, major, minor, 0, 0};
        return r;
    };
    EXPECT_TRUE(step({.number = mdsim::stop_array_request, .array = 1}).event);
    EXPECT_EQ(s.find(1), nullptr);
    ASSERT_EQ(s.stopped.size(), 1u) << "its superblocks stay on loop0 and loop1";
    // The stopped array is kept only for its superblocks; for a request by minor it no longer
    // exists.
    EXPECT_EQ(mdsim::handle_request(s, {.number = mdsim::get_array_info_request, .array = 1}, true, {}).error, ENODEV);
    step({.number = mdsim::stop_array_request, .array = 1});  // nothing there: stops all the same

    request set{.number = mdsim::set_array_info_request, .array = 1};
    // Of the two versions tried, 2 is refused and 1.2 accepted. The refusal leaves nothing behind,
    // so the same minor can be set up right after it.
    set.info.major_version = 2;
    step(set, -1, EINVAL);
    set.info.major_version = 1;
    set.info.minor_version = 2;
    step(set);
    EXPECT_EQ(mdsim::mdstat_text(s).find("md1"), std::string::npos) << "set up without devices: not listed";
    step(disk(7, 9), -1, EINVAL);  // no superblock
    step(disk(7, 8), -1, ENXIO);   // no such device
    // Kernel device numbers have 12 bits for the major, so 4095 is the highest and 4096 does not
    // fit.
    step(disk(4096, 0), -1, EOVERFLOW);
    step(disk(7, 4), -1, EBUSY);   // md3's
    step(disk(7, 1));
    step(set, -1, EBUSY);          // it has a device now
    step(disk(7, 1), -1, EBUSY);   // claimed already
    step(request{.number = mdsim::stop_array_ro_request, .array = 1}, -1, ENODEV);
    // Before it runs, the array lists its member as a spare, though the superblock gives it slot
    // 1.
    EXPECT_EQ(array_lines(s, 1), "md1 : inactive loop1[1](S)\n      3072 blocks super 1.2");
    step(disk(7, 0));
    // The stopped array goes once its last device has been claimed; after loop1 alone it would
    // still be needed for loop0.
    EXPECT_TRUE(s.stopped.empty()) << "both devices are md1's again";
    EXPECT_TRUE(step({.number = mdsim::run_array_request, .array = 1}).event);
    // Members are listed with the latest added first. loop0 was added last, so it leads here,
    // while an array whose scenario names loop0 first shows loop1 ahead of it.
    EXPECT_EQ(array_lines(s, 1), "md1 : active raid1 loop0[0] loop1[1]\n      3072 blocks super 1.2 [2/2] [UU]");

    // A member whose superblock is more than one update behind the freshest
    // is kicked; a raid5 without two members in sync does not run (EIO) and
    // stays inactive.
    step({.number = mdsim::stop_array_request, .array = 3});
    // loop6 ends up 5 - 1 = 4 updates behind, well past the single one that is tolerated.
    for (auto& d : other) d.sb.events = d.minor == 6 ? 1 : 5;
    // Takes loop5 away altogether. step() refers to this same list, so the calls below already see
    // both edits.
    other.erase(std::remove_if(other.begin(), other.end(), [](const auto& d) { return d.minor == 5; }), other.end());
    request run3{.number = mdsim::run_array_request, .array = 3};
    // The request still asks for version 1.2 from md1's set-up; only the minor changes.
    set.array = 3;
    step(set);
    // Both adds succeed, the stale loop6 included: counts are compared with each other only when
    // the array is run.
    for (const int minor : {4, 6}) {
        request add{.number = mdsim::add_new_disk_request, .array = 3};
        add.disk = {0, 7, minor, 0, 0};
        step(add);
    }
    // Only md3's devices go along. The request is not sent through step(), which would demand an
    // unchanged state, while this refusal drops loop6 from the array.
    run3.devices = other;
    const mdsim::reply refused = mdsim::handle_request(s, run3, true, loop_names);
    EXPECT_EQ(refused.error, EIO);
    // 2048 blocks is the share of one member, not the array's size: a raid5 of 3 disks with 4096
    // blocks spreads them over 3 - 1 = 2 data disks.
    EXPECT_EQ(array_lines(refused.next, 3), "md3 : inactive loop4[0](S)\n      2048 blocks super 1.2")
        << "loop6 kicked, loop4 alone";
}

// A removed member's superblock: the array as it was when it was in slot
// `slot`, `behind` updates ago.
mdsim::array before_removal(const mdsim::array& a, const std::string& name, unsigned minor, int slot, uint64_t behind) {
    mdsim::array was = a;
    // The count is unsigned, so behind must not exceed it. The arrays used here stand at 10, and 3
    // updates ago gives 7.
    was.events -= behind;
    mdsim::member m;
    m.name = name;
    m.major = 7;
    m.minor = minor;
    m.desc = slot;
    m.role = slot;
    // Appended last, so that callers find the removed member with members.back().
    was.members.push_back(m);
    return was;
}

// Each row offers one device to one running array. The outcome depends on three things set up
// here: the array's state and format, the superblock the device carries, and whether the record
// asks for the old slot back or for a new spare.
TEST(add_new_disk, running_arrays_take_devices_as_the_kernel_validates_their_superblocks) {
    // md1 raid1 1.2 and md2 raid1 0.90, each missing slot 0; md3 raid1 1.2
    // with a bitmap; md4 multipath 1.2 missing a path; md5 linear; md6
    // raid0; md7 read-only; md8 without superblocks; md9 a raid1 whose
    // member holds loop31; md10 auto-read-only and md11 read-only, missing
    // slot 0.
    const mdsim::state s = parse(
        "array md1 raid1 blocks=3072 disks=2 events=10\nmember loop1 dev=7:1 desc=1 role=1\n"
        "array md2 raid1 metadata=0.90 blocks=4032 disks=2 events=10\nmember loop3 dev=7:3 desc=1 role=1\n"
        "array md3 raid1 blocks=3072 disks=2 events=10 bitmap=\"0/1 pages [0KB], 65536KB chunk\"\n"
        "member loop5 dev=7:5 desc=1 role=1\n"
        "array md4 multipath blocks=3072 disks=2 events=10\nmember loop7 dev=7:7 desc=0 role=0\n"
        "array md5 linear blocks=6144 disks=2\nmember loop8 dev=7:8\nmember loop9 dev=7:9\n"
        "array md6 raid0 blocks=6144 disks=2\nmember loop10 dev=7:10\nmember loop11 dev=7:11\n"
        "array md7 raid1 blocks=3072 disks=2 readonly=yes\nmember loop12 dev=7:12\nmember loop13 dev=7:13\n"
        "array md8 raid1 metadata=non-persistent blocks=4096 disks=2\nmember loop14 dev=7:14 desc=1 role=1\n"
        "array md9 raid1 blocks=3072 disks=1\nmember loop31 dev=7:31\n"
        "array md10 raid1 blocks=3072 disks=2 readonly=auto events=10\nmember loop17 dev=7:17 desc=1 role=1\n"
        "array md11 raid1 blocks=3072 disks=2 readonly=yes events=10\nmember loop18 dev=7:18 desc=1 role=1\n");
    // References into s, which stays const and outlives them; the copies made from them below can
    // be changed freely.
    const mdsim::array& md1 = *s.find(1);
    const mdsim::array& md2 = *s.find(2);
    const mdsim::array& md3 = *s.find(3);
    const mdsim::array& md4 = *s.find(4);
    // The same member twice, once with the array's count of 10 and once with 7. Both claim slot 0,
    // so only the count decides between a re-add that works and one that is refused.
    const mdsim::array was1 = before_removal(md1, "loop0", 0, 0, 0), old1 = before_removal(md1, "loop0", 0, 0, 3);
    const mdsim::array was2 = before_removal(md2, "loop2", 2, 0, 0), old2 = before_removal(md2, "loop2", 2, 0, 3);
    const mdsim::array old3 = before_removal(md3, "loop4", 4, 0, 3);
    const mdsim::array was4 = before_removal(md4, "loop6", 6, 1, 0);
    const mdsim::array was11 = before_removal(*s.find(11), "loop27", 27, 0, 0);
    // What mdadm --add writes (write_init_super): the array's own
    // superblock, the device a spare numbered from the slot count up.
    mdsim::member fresh;
    fresh.major = 7;
    // The array has slots 0 and 1, so 2 is the first number past them. The role is left at its
    // default, as a spare has no slot.
    fresh.desc = 2;
    fresh.minor = 20;
    constexpr uint64_t mib4 = 4u << 20;
    // Each entry is a minor, a size in bytes and, where the device has a superblock, the array and
    // member it describes. Minors 22 and 26 have a size but no superblock, 23 has no size, and 99
    // is left out so that it does not exist. 21 has 2 MiB against a share of 3072 KiB. 31 carries
    // a superblock of md1 but is held by md9, so its refusal comes from the claim. 25 claims
    // descriptor 1, which loop1 already has.
    const std::vector<device> devices{
        {0, mib4, was1, was1.members.back()},
        {15, mib4, old1, old1.members.back()},
        {2, mib4, was2, was2.members.back()},
        {16, mib4, old2, old2.members.back()},
        {4, mib4, old3, old3.members.back()},
        {6, mib4, was4, was4.members.back()},
        {20, mib4, md1, fresh},
        {21, 2u << 20, md1, fresh},
        {22, mib4},
        {23, 0},
        {24, mib4, md2, fresh},
        {25, mib4, md1, [] { mdsim::member m; m.major = 7; m.minor = 25; m.desc = 1; return m; }()},
        {26, mib4},
        {27, mib4, was11, was11.members.back()},
        {31, mib4, md1, fresh},
    };
    // A record with both flags asks for the member's old slot; a record with state 0 offers the
    // device as a new spare.
    const int sync = mdsim::disk_active | mdsim::disk_sync;
    // Loop15 shows the difference between the two kinds of record: with sync it is refused, with
    // state 0 it is taken and recovers into slot 0. It keeps descriptor 0 from its superblock,
    // although the record says 2. loop20 also fills slot 0 but is listed as loop20[2], since the
    // number in brackets is the descriptor and not the slot. The recovery is already over in the
    // reply, hence [2/2] [UU].
    const struct {
        const char* what;
        int array;
        mdsim::disk_info record;
        int result = 0, error = 0;
        const char* shown = nullptr;  // the array's lines afterwards
    } cases[] = {
        {.what = "re-add, 1.2, the count current: its slot at once",
         .array = 1,
         .record = {0, 7, 0, 0, sync},
         .shown = "md1 : active raid1 loop0[0] loop1[1]\n      3072 blocks super 1.2 [2/2] [UU]"},
        {.what = "re-add, 1.2, the count behind: validate_super leaves no slot",
         .array = 1,
         .record = {0, 7, 15, 0, sync},
         .result = -1,
         .error = EINVAL},
        {.what = "add, 1.2, the count behind: a spare that recovers into the free slot",
         .array = 1,
         .record = {2, 7, 15, -1, 0},
         .shown = "md1 : active raid1 loop15[0] loop1[1]\n      3072 blocks super 1.2 [2/2] [UU]"},
        {.what = "add of what mdadm --add wrote",
         .array = 1,
         .record = {2, 7, 20, -1, 0},
         .shown = "md1 : active raid1 loop20[2] loop1[1]\n      3072 blocks super 1.2 [2/2] [UU]"},
        {.what = "re-add, 0.90, the count current",
         .array = 2,
         .record = {0, 7, 2, 0, sync},
         .shown = "md2 : active raid1 loop2[0] loop3[1]\n      4032 blocks [2/2] [UU]"},
        {.what = "re-add, 0.90, the count behind",
         .array = 2,
         .record = {0, 7, 16, 0, sync},
         .result = -1,
         .error = EINVAL},
        {.what = "re-add, a bitmap covers the count behind",
         .array = 3,
         .record = {0, 7, 4, 0, sync},
         .shown = "md3 : active raid1 loop4[0] loop5[1]\n      3072 blocks super 1.2 [2/2] [UU]"},
        {.what = "re-add to multipath: its paths have no slot to keep",
         .array = 4,
         .record = {1, 7, 6, 1, sync},
         .result = -1,
         .error = EINVAL},
        {.what = "add to multipath: in sync at once",
         .array = 4,
         .record = {1, 7, 6, -1, 0},
         .shown = "md4 : active multipath loop6[1] loop7[0]\n      3072 blocks super 1.2 [2/2] [UU]"},
        {.what = "a member of this array: the claim fails", .array = 1, .record = {1, 7, 1, 1, 0}, .result = -1,
         .error = EBUSY},
        {.what = "a member of another array", .array = 1, .record = {2, 7, 31, -1, 0}, .result = -1, .error = EBUSY},
        {.what = "too small for the members' share", .array = 1, .record = {2, 7, 21, -1, 0}, .result = -1,
         .error = ENOSPC},
        {.what = "no superblock", .array = 1, .record = {2, 7, 22, -1, 0}, .result = -1, .error = EINVAL},
        {.what = "no size", .array = 1, .record = {2, 7, 23, -1, 0}, .result = -1, .error = EINVAL},
        {.what = "no device of that number", .array = 1, .record = {2, 7, 99, -1, 0}, .result = -1, .error = ENXIO},
        {.what = "a superblock of another format", .array = 1, .record = {2, 7, 24, -1, 0}, .result = -1,
         .error = EINVAL},
        {.what = "its descriptor number taken", .array = 1, .record = {1, 7, 25, -1, 0}, .result = -1,
         .error = EBUSY},
        {.what = "a number beyond the kernel's", .array = 1, .record = {2, 0x1000, 0, -1, 0}, .result = -1,
         .error = EOVERFLOW},
        {.what = "linear takes no spare", .array = 5, .record = {2, 7, 20, -1, 0}, .result = -1, .error = EINVAL},
        {.what = "raid0 has no hot_add_disk", .array = 6, .record = {2, 7, 20, -1, 0}, .result = -1,
         .error = EINVAL},
        {.what = "read-only", .array = 7, .record = {2, 7, 20, -1, 0}, .result = -1, .error = EROFS},
        {.what = "re-add to a read-only array: its slot, waiting for a recovery that does not run",
         .array = 11,
         .record = {0, 7, 27, 0, sync},
         .shown = "md11 : active (read-only) raid1 loop27[0] loop18[1]\n      3072 blocks super 1.2 [2/1] [_U]"},
        {.what = "auto-read-only: writable first",
         .array = 10,
         .record = {2, 7, 20, -1, 0},
         .shown = "md10 : active raid1 loop20[2] loop17[1]\n      3072 blocks super 1.2 [2/2] [UU]"},
        {.what = "without superblocks: the record's slot is no re-add",
         .array = 8,
         .record = {0, 7, 26, -1, 0},
         .shown = "md8 : active raid1 loop26[2] loop14[1]\n      4096 blocks super non-persistent [2/2] [UU]"},
    };
    for (const auto& c : cases) {
        mdsim::request req{.number = mdsim::add_new_disk_request, .array = c.array, .disk = c.record};
        // The devices are read in the format of the array they are offered to. That is why minor
        // 24, which carries md2's 0.90 superblock, has none that md1 with its 1.2 can use.
        req.devices = read_as(devices, s.find(c.array)->metadata);
        // As every row starts from the same s, several can fill slot 0 of md1 in turn.
        const mdsim::reply r = mdsim::handle_request(s, req, true, loop_names);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(mdsim::errno_name(r.error), mdsim::errno_name(c.error)) << c.what;
        EXPECT_EQ(r.event, c.result == 0) << c.what;
        // A refusal is checked against the text of the whole state, so a change to any other array
        // would show as well.
        if (c.shown != nullptr) EXPECT_EQ(array_lines(r.next, c.array), c.shown) << c.what;
        else EXPECT_EQ(mdsim::format_state(r.next), mdsim::format_state(s)) << c.what;
    }
    // HOT_ADD_DISK reads no superblock, but refuses a device of no size and,
    // for a personality with a level of its own, one smaller than the
    // members' share.
    const struct {
        const char* what;
        int array;
        unsigned minor;
        int result = 0, error = 0;
    } hot[] = {
        {.what = "HOT_ADD_DISK, 0.90 raid1", .array = 2, .minor = 22},
        {.what = "HOT_ADD_DISK, too small", .array = 2, .minor = 21, .result = -1, .error = ENOSPC},
        {.what = "HOT_ADD_DISK, no size", .array = 2, .minor = 23, .result = -1, .error = EINVAL},
    };
    for (const auto& c : hot) {
        // The argument is an old-style device number, the major above 8 bits of minor: 7:22 is 7 *
        // 256 + 22 = 1814.
        mdsim::request req{.number = mdsim::hot_add_disk_request, .array = c.array, .value = 7 << 8 | c.minor};
        req.devices = read_as(devices, s.find(c.array)->metadata);
        // The share of an md2 member is 4032 KiB. Minor 22 with 4096 KiB is enough even though it
        // has no superblock, while 21 with 2048 KiB gives ENOSPC.
        const mdsim::reply r = mdsim::handle_request(s, req, true, loop_names);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(mdsim::errno_name(r.error), mdsim::errno_name(c.error)) << c.what;
    }
}

}  // namespace
