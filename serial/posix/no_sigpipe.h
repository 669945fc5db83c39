// SPDX-License-Identifier: MIT
// SIGPIPE held back on the calling thread while an object of NoSigpipe
// lives, so that a write to a pipe or socket whose reader has gone fails
// with EPIPE instead of ending the program. One that the writes raised is
// taken away before the thread's mask is given back; one that was already
// waiting is left, since it is the program's own, from a pipe of its own.
// For writes that cannot say MSG_NOSIGNAL: OpenSSL's to its socket, the
// trace's to a FIFO.
#ifndef TOLVO_NO_SIGPIPE_H
#define TOLVO_NO_SIGPIPE_H

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace serial::posix {

class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{0, 0};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

}  // namespace serial::posix

#endif
