// SPDX-License-Identifier: MIT
// The open of "Verbinden" on a thread of its own, for a port whose open may
// take seconds (a network port's connect and negotiation, up to its
// connect-timeout): a window must keep answering meanwhile. A tty's open
// takes microseconds and is made on the caller's thread (ConnectModule).
#ifndef TOLVO_BACKGROUND_OPEN_H
#define TOLVO_BACKGROUND_OPEN_H

#include <functional>
#include <memory>

// What COM `com` is, looked up once: whether its open may take long, and
// the open itself (ConnectModule or BackgroundOpen::Start), go by this one
// answer. Were each to read the configuration afresh, a file changed
// between the two would have a network port's connect block the window, or
// a tty open on a thread of its own.
class PortAnswer {
public:
    explicit PortAnswer(int com);
    int Com() const { return com_; }
    // Whether the open may take long enough that a window must not wait
    // for it: a COM number configured as a network port.
    bool MayTakeLong() const;

private:
    friend struct HeldPortAnswer;
    int com_;
    std::shared_ptr<const void> network_;  // the network port, or empty for a tty
};

// "Verbinden" on the port of `answer`, as ConnectModule(answer.Com()) on the
// calling thread, with the open going by that answer.
bool ConnectModule(const PortAnswer& answer);

// The name of the thread an open runs on (as /proc/PID/task/*/comm shows it).
constexpr const char* kOpenThreadName = "serial open";

// One open at a time. The port table is not thread-safe: from Start until
// Finish or Stop the open's thread is the only one that may touch it, and
// PortNum is never written by it.
class BackgroundOpen {
public:
    BackgroundOpen();
    ~BackgroundOpen();  // Stop
    BackgroundOpen(const BackgroundOpen&) = delete;
    BackgroundOpen& operator=(const BackgroundOpen&) = delete;

    // Starts OpenModulePort(answer.Com() - 1) on a thread of its own, the
    // open going by `answer`. `ended` is called
    // on that thread once the open ended, unless Stop came first; it should
    // only hand the news on (an event to the window). False when no thread
    // could be had, and on a platform that needs none: nothing started.
    bool Start(const PortAnswer& answer, std::function<void()> ended);
    // From Start until Finish or Stop.
    bool Running() const;
    // After `ended`: waits for the thread, which is ending, and tells
    // whether the port opened. The table is the caller's again.
    bool Finish();
    // Cuts the open short and waits for its thread, which ends at once; a
    // port that opened all the same is closed again. No thread, socket or
    // descriptor of the open is left, and the table is the caller's again.
    void Stop();

private:
    struct Run;
    std::unique_ptr<Run> run_;
};

#endif
