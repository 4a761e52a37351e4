// SPDX-License-Identifier: GPL-2.0-or-later
// The example drop-in file of the package (examples/zelmo-tools) reads as its
// comments say, with its commands made executable under a temporary folder.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue.h"
#include "run_program.h"

namespace {

TEST(example_dropin, each_tool_of_the_example_is_read_as_its_comments_say) {
    temp_dir work;
    std::string text = read_file(ZELMO_EXAMPLE_DROPIN);
    const std::string root = work / "root";
    for (const std::string program : {"/usr/bin/nmtui", "/bin/sh", "/usr/sbin/dpkg-reconfigure"}) {
        // Joined as strings, since the path operator / would drop root before an absolute path.
        std::filesystem::create_directories(std::filesystem::path(root + program).parent_path());
        write_file(root + program, "#!/bin/sh\n");
        chmod((root + program).c_str(), 0755);
        // Skips the inserted root and one byte more: a match at 10 with a root of 20 bytes moves
        // to 30, and the search resumes at 31.
        for (std::size_t at = text.find(program); at != std::string::npos; at = text.find(program, at + root.size() + 1))
            text.insert(at, root);
    }
    const std::string dropin = work / "vantor.d";
    std::filesystem::create_directories(dropin);
    write_file(dropin + "/zelmo-tools", text);

    tool_list list = load_tool_list_from(dropin.c_str());
    std::vector<std::vector<std::string>> entries;
    for (std::size_t i = 0; i < list.count; ++i) {
        const tool_entry& e = list.entries[i];
        entries.push_back({e.name, e.command, e.domain, e.locale_dir});
    }
    release_tool_list(list);
    const std::string nmtui = root + "/usr/bin/nmtui";
    const std::vector<std::vector<std::string>> expected = {
        {nmtui, nmtui, "setup", "/usr/share/locale"},
        {"Show the md arrays", root + "/bin/sh -c \"zelmo-parsemd; echo Press Enter; read answer\"", "setup",
         "/usr/share/locale"},
        {"Time zone", root + "/usr/sbin/dpkg-reconfigure tzdata", "tzdata-setup", "/usr/share/locale"},
    };
    EXPECT_EQ(entries, expected);
}

}  // namespace
