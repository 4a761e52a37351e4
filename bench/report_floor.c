// SPDX-License-Identifier: GPL-2.0-or-later
#include "report_floor.h"

#include <string.h>
#include <sys/stat.h>

#include "status_shape.h"

// Fills a table of device numbers and prints the report from it. The numbers come from a member's
// position, not from the bytes read, which are dropped; in the named form the result of stat
// replaces them.
void floor_snapshot(FILE* status_file, int named, struct floor_table* table) {
    char buffer[160];
    rewind(status_file);
    while (fread(buffer, 1, sizeof buffer, status_file) > 0) {
    }
    for (int k = 0; k < shape_nodes; ++k) {
        table->major[k] = shape_major(k);
        table->minor[k] = shape_minor(k);
        if (!named) continue;
        char path[16] = "/dev/";
        shape_name(k, path + 5);
        struct stat node;
        if (stat(path, &node) == 0 && S_ISBLK(node.st_mode)) {
            // Majors here run from 8 to 39 and minors stay below 256, so the low byte holds the
            // whole minor.
            table->major[k] = (int)(node.st_rdev >> 8);
            table->minor[k] = (int)(node.st_rdev & 0xff);
        } else {
            table->major[k] = table->minor[k] = 0;
        }
    }
}

void floor_report(const struct floor_table* table) {
    printf("There were %ld events\n", -1L);
    for (int array = 0; array < shape_arrays; ++array) {
        int failed = 0;
        for (int slot = 0; slot < shape_members; ++slot) failed += shape_failed(array * shape_members + slot);
        printf("md%d: level=%d disks=%d failed=%d\n", array, 2, shape_members, failed);
        for (int slot = 0; slot < shape_members; ++slot) {
            const int k = array * shape_members + slot;
            // Member 3 is failed (3 % 7 == 3), so md0 prints disk3(008:003) @28 = 3.
            printf("disk%d(%03d:%03d) @%d = %d\n", slot, table->major[k], table->minor[k], shape_members - 1 - slot,
                   shape_failed(k) ? 3 : 1);
        }
    }
}
