// SPDX-License-Identifier: MIT
// The dialog's actions on a port whose calls may take seconds, each on a
// thread of its own, one at a time: a network port's open (its connect and
// negotiation, up to its connect-timeout), and "Lesen" and "Senden" on it
// (a purge waits for the server's answer up to its reply-timeout, a send for
// room in a full send buffer). A window must keep answering meanwhile. A
// tty's calls take microseconds and are made on the caller's thread.
#ifndef TOLVO_BACKGROUND_ACTION_H
#define TOLVO_BACKGROUND_ACTION_H

#include <functional>
#include <memory>

// What COM `com` is, looked up once: whether its calls may take long, and
// the open itself (ConnectModule or StartOpen), go by this one answer. Were
// each to read the configuration afresh, a file changed between the two
// would have a network port's connect block the window, or a tty open on a
// thread of its own.
class PortAnswer {
public:
    explicit PortAnswer(int com);
    int Com() const { return com_; }
    // Whether its calls may take long enough that a window must not wait
    // for them: a COM number configured as a network port.
    bool MayTakeLong() const;

private:
    friend struct HeldPortAnswer;
    int com_;
    std::shared_ptr<const void> network_;  // the network port, or empty for a tty
};

// "Verbinden" on the port of `answer`, as ConnectModule(answer.Com()) on the
// calling thread, with the open going by that answer.
bool ConnectModule(const PortAnswer& answer);

// The name of the thread an action runs on (as /proc/PID/task/*/comm shows it).
constexpr const char* kActionThreadName = "serial action";

// One action at a time. The port table is not thread-safe: from Start until
// Finish or Stop the action's thread is the only one that may touch it, and
// PortNum is never written by it.
class BackgroundAction {
public:
    BackgroundAction();
    ~BackgroundAction();  // Stop
    BackgroundAction(const BackgroundAction&) = delete;
    BackgroundAction& operator=(const BackgroundAction&) = delete;

    // Starts `action` on a thread of its own, the port's calls in it going
    // by `answer`; each of their waits on a network port ends at once when
    // Stop cuts the action short. `ended` is called on that thread once the
    // action ended, unless Stop came first; it should only hand the news on
    // (an event to the window). When Stop came and the action returned true
    // all the same, `undo` is called on Stop's thread (an open's port is
    // closed again). False when no thread could be had: nothing started.
    bool Start(const PortAnswer& answer, std::function<bool()> action, std::function<void()> ended,
               std::function<void()> undo = {});
    // From Start until Finish or Stop.
    bool Running() const;
    // After `ended`: waits for the thread, which is ending, and returns what
    // the action returned. The table is the caller's again.
    bool Finish();
    // Cuts the action short and waits for its thread, which ends at once.
    // No thread, socket or descriptor of the action is left, and the table
    // is the caller's again.
    void Stop();

private:
    struct Run;
    std::unique_ptr<Run> run_;
};

// The open of "Verbinden" as such an action: OpenModulePort(answer.Com() - 1),
// the port closed again when Stop came and it opened all the same.
bool StartOpen(BackgroundAction& worker, const PortAnswer& answer, std::function<void()> ended);

#endif
