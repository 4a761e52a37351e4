// SPDX-License-Identifier: GPL-2.0-or-later
/* Writes the benchmarks' status file, and for the named form the list of its
 * block nodes ("name major minor" lines).
 *   bench_status_file numbers|names STATUS_FILE [NODE_LIST]            */
#include <stdio.h>
#include <string.h>

#include "status_shape.h"

// Writes a made-up mdstat text whose members all derive from their index k through the shape
// functions, so each run gives the same file. The named form also sends each member's name and
// numbers to the node list, if one was given.
int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[1], "numbers") != 0 && strcmp(argv[1], "names") != 0)) {
        fprintf(stderr, "usage: bench_status_file numbers|names STATUS_FILE [NODE_LIST]\n");
        return 2;
    }
    const int named = strcmp(argv[1], "names") == 0;
    FILE* out = fopen(argv[2], "w");
    // Created or truncated in either form, but the device-number form leaves it empty.
    FILE* nodes = argc > 3 ? fopen(argv[3], "w") : NULL;
    if (out == NULL || (argc > 3 && nodes == NULL)) {
        perror("bench_status_file");
        return 1;
    }
    fprintf(out, "Personalities : [raid1] \n");
    for (int array = 0; array < shape_arrays; ++array) {
        fprintf(out, "md%d : active raid1", array);
        /* Newest member first, as the kernel lists them. */
        for (int slot = shape_members - 1; slot >= 0; --slot) {
            // For md8 slot 6, k is 262: " [dev 09:06][6](F)" in hex, or " sdakc1[6](F)" with the
            // node line "sdakc1 9 6" in decimal.
            const int k = array * shape_members + slot;
            const char* failed = shape_failed(k) ? "(F)" : "";
            if (named) {
                char name[7];
                shape_name(k, name);
                fprintf(out, " %s[%d]%s", name, slot, failed);
                if (nodes != NULL) fprintf(nodes, "%s %d %d\n", name, shape_major(k), shape_minor(k));
            } else {
                fprintf(out, " [dev %02x:%02x][%d]%s", shape_major(k), shape_minor(k), slot, failed);
            }
        }
        // The [32/32] and the 32 U marks are the same for every array, also where members carry
        // (F).
        fprintf(out, "\n      1048512 blocks super 1.2 [%d/%d] [", shape_members, shape_members);
        for (int slot = 0; slot < shape_members; ++slot) fputc('U', out);
        fprintf(out, "]\n\n");
    }
    fprintf(out, "unused devices: <none>\n");
    // fclose flushes what is still buffered, so a write error may show only here; it becomes exit
    // status 1.
    if (nodes != NULL && fclose(nodes) != 0) return 1;
    return fclose(out) == 0 ? 0 : 1;
}
