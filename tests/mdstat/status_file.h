// SPDX-License-Identifier: GPL-2.0-or-later
// What the reader's tests share: a simulated machine whose /proc/mdstat holds
// the bytes a test gives, open for the duration of the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mdstat.h"
#include "sim_machine.h"

class status_file_test : public ::testing::Test {
protected:
    void open_with(const std::string& content) {
        machine.set_mdstat(content);
        machine.enter();
        ASSERT_EQ(mdstat_open(0), 0);
    }
    void TearDown() override { mdstat_close(); }
    sim_machine machine;
};

// One snapshot of these bytes into table, with the reader closed afterwards;
// the snapshot's result.
inline int snapshot_of(sim_machine& machine, const std::string& content, md_status& table) {
    machine.set_mdstat(content);
    machine.enter();
    EXPECT_EQ(mdstat_open(0), 0);
    const int result = mdstat_read(&table);
    mdstat_close();
    return result;
}
