// SPDX-License-Identifier: GPL-2.0-or-later
// The status file as the status reader uses it, in this very process under the
// preload: one stream, snapshots by rewind and fread, and POLLPRI on fileno.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "run_program.h"

namespace {

class status_file : public ::testing::Test {
protected:
    void SetUp() override {
        const char* preload = getenv("LD_PRELOAD");
        if (preload == nullptr || strstr(preload, "mdsim-preload") == nullptr)
            GTEST_SKIP() << "not running under the preload library of the simulated md driver";
        write_file(dir / "m.scn",
                   "node /dev/sda1 8 1\nnode /dev/sdb1 8 17\n"
                   "array md0 multipath metadata=0.90 blocks=4096\nmember sda1\nmember sdb1\n");
        const auto r = run_program({MDSIM_CLI, "create", dir / "machine", dir / "m.scn"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        setenv("MDSIM_ROOT", (dir / "machine").c_str(), 1);
    }
    void TearDown() override { unsetenv("MDSIM_ROOT"); }

    static std::string snapshot(FILE* f) {
        rewind(f);
        std::string text;
        char buf[160];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        return text;
    }
    static short events(FILE* f) {
        pollfd p{fileno(f), POLLPRI, 0};
        const int rc = poll(&p, 1, 0);
        EXPECT_GE(rc, 0) << strerror(errno);
        return p.revents;
    }
    // The last path is never failed, yet md_error tells pollers of the event
    // all the same (md_new_event).
    void fail_member(const char* name) {
        const auto r = run_program({MDSIM_CLI, "fail", dir / "machine", "md0", name});
        ASSERT_TRUE(r.exit_status == 0 || r.err.ends_with(": its last path is never failed\n")) << r.err;
    }

    temp_dir dir;
};

TEST_F(status_file, pollpri_after_a_change_until_read_again_from_the_start) {
    FILE* f = fopen("/proc/mdstat", "r");
    ASSERT_NE(f, nullptr) << strerror(errno);
    ASSERT_GE(fileno(f), 0);
    EXPECT_EQ(events(f), 0) << "no event right after open";
    EXPECT_NE(snapshot(f).find("md0 : active multipath sdb1[1] sda1[0]\n"), std::string::npos);
    EXPECT_EQ(events(f), 0) << "no event after reading to the end";

    fail_member("sda1");
    EXPECT_EQ(events(f), POLLPRI | POLLERR);
    char c;
    EXPECT_EQ(fread(&c, 1, 1, f), 0u) << "at the end of the file";
    EXPECT_EQ(events(f), POLLPRI | POLLERR) << "a read at the end does not clear the event";

    rewind(f);
    EXPECT_EQ(fread(&c, 1, 1, f), 1u);
    EXPECT_EQ(events(f), 0) << "one byte read from the start clears it";
    EXPECT_NE(snapshot(f).find("md0 : active multipath sdb1[1] sda1[2](F)\n"), std::string::npos);
    fclose(f);
}

TEST_F(status_file, a_stream_opened_before_the_change_and_never_read_is_signalled) {
    FILE* f = fopen("/proc/mdstat", "r");
    ASSERT_NE(f, nullptr);
    fail_member("sdb1");
    EXPECT_EQ(events(f), POLLPRI | POLLERR);
    // POLLIN is there whenever it is asked for.
    pollfd p{fileno(f), POLLPRI | POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLPRI | POLLERR | POLLIN);
    fclose(f);
}

TEST_F(status_file, a_waiting_poll_wakes_when_another_process_changes_the_state) {
    FILE* f = fopen("/proc/mdstat", "r");
    ASSERT_NE(f, nullptr);
    snapshot(f);
    const std::string machine = dir / "machine";
    // The change comes while this process waits (or before it starts: either
    // way it is pending). mdsim itself runs outside any machine.
    program_options outside;
    outside.unset_env = {"MDSIM_ROOT"};
    started_program change({MDSIM_CLI, "fail", machine, "md0", "sda1"}, outside);
    ASSERT_TRUE(change.started());
    pollfd p{fileno(f), POLLPRI, 0};
    const int rc = poll(&p, 1, 60000);  // bounded only to catch a hang
    const program_result changed = change.finish();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(p.revents, POLLPRI | POLLERR);
    EXPECT_EQ(changed.exit_status, 0);
    fclose(f);
}

TEST_F(status_file, a_copy_of_the_descriptor_shares_the_event_and_the_offset) {
    FILE* f = fopen("/proc/mdstat", "r");
    ASSERT_NE(f, nullptr);
    const int copy = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(copy, 0) << strerror(errno);
    fail_member("sda1");
    pollfd p{copy, POLLPRI, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLPRI | POLLERR);
    // Reading the stream from the start clears it for the copy too, and the
    // copy reads on from where the stream stopped.
    snapshot(f);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    char c;
    EXPECT_EQ(read(copy, &c, 1), 0) << "at the end, where the stream left it";
    EXPECT_EQ(lseek(copy, 0, SEEK_SET), 0);
    EXPECT_EQ(read(copy, &c, 1), 1);
    EXPECT_EQ(c, 'P');
    close(copy);
    fclose(f);
}

TEST_F(status_file, a_waiting_select_wakes_with_the_change_as_an_exception) {
    FILE* f = fopen("/proc/mdstat", "r");
    ASSERT_NE(f, nullptr);
    snapshot(f);
    program_options outside;
    outside.unset_env = {"MDSIM_ROOT"};
    started_program change({MDSIM_CLI, "fail", dir / "machine", "md0", "sdb1"}, outside);
    ASSERT_TRUE(change.started());
    fd_set x;
    FD_ZERO(&x);
    FD_SET(fileno(f), &x);
    timeval limit{60, 0};  // only to catch a hang
    const int rc = select(fileno(f) + 1, nullptr, nullptr, &x, &limit);
    EXPECT_EQ(change.finish().exit_status, 0);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(FD_ISSET(fileno(f), &x));
    // Read again from the start: nothing pending.
    snapshot(f);
    FD_ZERO(&x);
    FD_SET(fileno(f), &x);
    timeval now{0, 0};
    EXPECT_EQ(select(fileno(f) + 1, nullptr, nullptr, &x, &now), 0);
    fclose(f);
}

TEST_F(status_file, epoll_reports_the_change_until_read_again_from_the_start) {
    FILE* f = fopen("/proc/mdstat", "r");
    ASSERT_NE(f, nullptr);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLPRI;
    ev.data.u64 = 7;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fileno(f), &ev), 0) << strerror(errno);
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fileno(f), &ev), -1);
    EXPECT_EQ(errno, EEXIST);
    epoll_event got[2];
    EXPECT_EQ(epoll_wait(ep, got, 2, 0), 0) << "no event right after open";
    fail_member("sda1");
    // Level-triggered: reported at every wait until the file is read from the start.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(epoll_wait(ep, got, 2, 0), 1) << round;
        EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLPRI | EPOLLERR));
        EXPECT_EQ(got[0].data.u64, 7u);
    }
    snapshot(f);
    EXPECT_EQ(epoll_wait(ep, got, 2, 0), 0);
    ev.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, fileno(f), &ev), 0);
    ASSERT_EQ(epoll_wait(ep, got, 2, 0), 1) << "always readable";
    EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN));
    // Edge-triggered: once after the change of the entry, then once for each md event.
    ev.events = EPOLLPRI | EPOLLET;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, fileno(f), &ev), 0);
    EXPECT_EQ(epoll_wait(ep, got, 2, 0), 0) << "nothing pending";
    fail_member("sdb1");
    ASSERT_EQ(epoll_wait(ep, got, 2, 0), 1);
    EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLPRI | EPOLLERR));
    EXPECT_EQ(epoll_wait(ep, got, 2, 0), 0) << "the same event, no new edge";
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, fileno(f), nullptr), 0);
    EXPECT_EQ(epoll_wait(ep, got, 2, 0), 0);
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, fileno(f), nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    close(ep);
    fclose(f);
}

TEST_F(status_file, each_test_may_pick_its_machine) {
    temp_dir other;
    write_file(other / "proc/mdstat", "raw\n");
    setenv("MDSIM_ROOT", other.path().c_str(), 1);
    FILE* f = fopen("/proc/mdstat", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(snapshot(f), "raw\n");
    fclose(f);
}

}  // namespace
