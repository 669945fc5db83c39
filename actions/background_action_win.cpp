// SPDX-License-Identifier: MIT
// An action on a network port on a thread of its own, as on Linux: a Win32
// thread, and an event set to cut the action short (every wait of a network
// port's calls looks at it, tcp_socket.h). A Windows COM port's calls are the
// driver's, made on the caller's thread.
#include "BackgroundAction.h"

#include "held_port_answer.h"
#include "net_port.h"

#include <atomic>
#include <windows.h>

struct BackgroundAction::Run {
    ~Run() {
        if (thread) CloseHandle(thread);
        if (cancel) CloseHandle(cancel);
    }
    explicit Run(const PortAnswer& a) : answer(a) {}
    PortAnswer answer;
    HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays set
    HANDLE thread = nullptr;
    std::function<bool()> action;
    std::function<void()> ended;
    std::function<void()> undo;
    std::atomic<bool> stopped{false};
    bool result = false;  // written by the thread, read after it ended

    static DWORD WINAPI Main(void* arg) {
        Run* r = static_cast<Run*>(arg);
        const HeldPortAnswer held(r->answer);
        serial::net::SetOpenCancel(r->cancel);
        r->result = r->action();
        serial::net::SetOpenCancel(serial::net::kNoCancel);
        if (!r->stopped.load()) r->ended();
        return 0;
    }
};

BackgroundAction::BackgroundAction() = default;
BackgroundAction::~BackgroundAction() { Stop(); }

bool BackgroundAction::Start(const PortAnswer& answer, std::function<bool()> action, std::function<void()> ended,
                             std::function<void()> undo) {
    if (run_) return false;
    auto run = std::make_unique<Run>(answer);
    if (!run->cancel) return false;
    run->action = std::move(action);
    run->ended = std::move(ended);
    run->undo = std::move(undo);
    run->thread = CreateThread(nullptr, 0, Run::Main, run.get(), 0, nullptr);
    if (!run->thread) return false;
    run_ = std::move(run);
    return true;
}

bool BackgroundAction::Running() const { return run_ != nullptr; }

bool BackgroundAction::Finish() {
    if (!run_) return false;
    WaitForSingleObject(run_->thread, INFINITE);
    const bool result = run_->result;
    run_.reset();
    return result;
}

void BackgroundAction::Stop() {
    if (!run_) return;
    run_->stopped.store(true);
    SetEvent(run_->cancel);
    WaitForSingleObject(run_->thread, INFINITE);
    if (run_->result && run_->undo) run_->undo();
    run_.reset();
}
