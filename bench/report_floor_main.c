// SPDX-License-Identifier: GPL-2.0-or-later
/* The floor program: what zelmo-parsemd prints for the benchmarks' status
 * file, with only the freads, stats and printfs that it cannot do without.
 *   bench_report_floor numbers|names                                     */
#include <string.h>

#include "report_floor.h"

static struct floor_table table;

int main(int argc, char** argv) {
    FILE* status_file = fopen("/proc/mdstat", "r");
    if (status_file == NULL) return 255;
    floor_snapshot(status_file, argc > 1 && strcmp(argv[1], "names") == 0, &table);
    floor_report(&table);
    fclose(status_file);
    return 0;
}
