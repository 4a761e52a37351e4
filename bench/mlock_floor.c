// SPDX-License-Identifier: GPL-2.0-or-later
/* The floor of locked memory: a C program that locks what it has mapped and
 * waits, as zelmo-simfail does in its pause. */
#include <sys/mman.h>
#include <unistd.h>

int main(void) {
    mlockall(MCL_CURRENT);
    pause();
    return 0;
}
