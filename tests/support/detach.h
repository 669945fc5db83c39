// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>
#include <unistd.h>

// Forks and goes on in the child, apart from the caller's parent: the parent
// ends at once. A test that holds a pty's master is the line's far end, and
// so is everything below it; the child returns only once it has been
// reparented away, since on a loaded machine the parent's exit can come after
// the child's first look at its own ancestry.
inline void LeaveParent() {
    const pid_t mid = getpid();
    if (fork() != 0) _exit(0);
    while (getppid() == mid) usleep(1000);
}
