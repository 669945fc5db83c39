// SPDX-License-Identifier: MIT
// The record's file: read whole, written atomically (a power cut leaves the
// old or the new text), and one writer at a time across udev's workers.
#ifndef TOLVO_STATE_STORE_H
#define TOLVO_STATE_STORE_H

#include <string>

namespace comnumbers {

// Larger than any record of 64 adapters can be: a bigger file is not ours.
constexpr std::size_t kMaxStateSize = 1 << 20;
// How many damaged records are kept aside, as com-numbers.damaged.1, .2, ...
constexpr std::size_t kMaxKeptDamaged = 8;

// Reads `path` without the lock (the port list: a reader sees the old or the
// new file whole). Missing: true with `found` false and empty text. Not a
// regular file, too large, unreadable: false with `err`.
bool ReadStateFile(const std::string& path, std::string& text, bool& found, std::string& err);

class StateStore {
public:
    StateStore() = default;
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;
    ~StateStore();

    // Opens the record's directory (made if `create`), which must be root's
    // and writable by nobody else, and takes its lock, waiting up to
    // `waitSeconds` for another writer (polled: no signal is needed, and
    // whoever starts us may block them).
    bool Open(const std::string& dir, bool create, int waitSeconds, std::string& err);
    // A regular file larger than any record is no record of ours: with
    // `tooLarge`, true with `found` and no text, and *tooLarge set.
    bool Read(std::string& text, bool& found, std::string& err, bool* tooLarge = nullptr);
    // Puts `text` in place of the record, whole or not at all: written and on
    // disk under another name first, so that a full disk leaves the old
    // record as it was. With `kept` (the old one is damaged), the old one is
    // then kept beside it as com-numbers.damaged.N (N one past the highest
    // there; the oldest and the newest of at most kMaxKeptDamaged are kept)
    // for whoever looks into it or goes back to it, and `kept` tells how
    // that went.
    bool Write(const std::string& text, std::string& err, std::string* kept = nullptr);

private:
    int dirFd_ = -1;
};

}  // namespace comnumbers

#endif
