// SPDX-License-Identifier: MIT
// The mounts below our /dev, read once per look for other holders: where no
// two are stacked on a path, the path names the same node for every process
// of our mount namespace that has it open, so one stat of it tells for all.
#ifndef TOLVO_POSIX_DEV_MOUNTS_H
#define TOLVO_POSIX_DEV_MOUNTS_H

#include <cstddef>
#include <sys/types.h>

namespace serial::tty {

class DevMounts {
public:
    // Reads /proc/self/mountinfo; false (and nothing is plain) if it cannot be
    // read whole.
    bool Load();
    // The same from another source of mountinfo's text: `read` fills up to
    // `size` bytes of `buf` as read() does (0 at the end, -1 on an error).
    using ReadFn = ssize_t (*)(void* source, char* buf, size_t size);
    bool LoadFrom(ReadFn read, void* source);
    // True when `path` (below /dev) is no mount point itself and no mount
    // point on its way down from /dev has a second mount stacked on it: a
    // file opened under that name then is the one the name leads us to,
    // unless a mount was put over its directory after it was opened.
    bool Plain(const char* path, size_t len) const;

private:
    static constexpr int kMax = 48;
    static constexpr size_t kLongest = 96;
    char points_[kMax][kLongest] = {};
    size_t lengths_[kMax] = {};
    int n_ = 0;
    bool whole_ = false;  // every mount point below /dev is in points_
};

}  // namespace serial::tty

#endif
