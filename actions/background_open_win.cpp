// SPDX-License-Identifier: MIT
// The open of a network port on a thread of its own, as on Linux: a Win32
// thread, and an event set to cut the open short (every wait of the open
// looks at it, tcp_socket.h). A Windows COM port's open is the driver's,
// made on the caller's thread.
#include "BackgroundOpen.h"

#include "ComTools.h"
#include "ModuleActions.h"
#include "held_port_answer.h"
#include "net_port.h"
#include "port_resolver.h"

#include <atomic>
#include <windows.h>

struct BackgroundOpen::Run {
    ~Run() {
        if (thread) CloseHandle(thread);
        if (cancel) CloseHandle(cancel);
    }
    explicit Run(const PortAnswer& a) : answer(a) {}
    PortAnswer answer;
    unsigned int port = 0;
    HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays set
    HANDLE thread = nullptr;
    std::function<void()> ended;
    std::atomic<bool> stopped{false};
    bool opened = false;  // written by the thread, read after it ended

    static DWORD WINAPI Main(void* arg) {
        Run* r = static_cast<Run*>(arg);
        const HeldPortAnswer held(r->answer);
        serial::net::SetOpenCancel(r->cancel);
        r->opened = OpenModulePort(r->port);
        serial::net::SetOpenCancel(serial::net::kNoCancel);
        if (!r->stopped.load()) r->ended();
        return 0;
    }
};

BackgroundOpen::BackgroundOpen() = default;
BackgroundOpen::~BackgroundOpen() { Stop(); }

bool BackgroundOpen::Start(const PortAnswer& answer, std::function<void()> ended) {
    if (run_) return false;
    auto run = std::make_unique<Run>(answer);
    if (!run->cancel) return false;
    run->port = static_cast<unsigned int>(answer.Com() - 1);
    run->ended = std::move(ended);
    run->thread = CreateThread(nullptr, 0, Run::Main, run.get(), 0, nullptr);
    if (!run->thread) return false;
    run_ = std::move(run);
    return true;
}

bool BackgroundOpen::Running() const { return run_ != nullptr; }

bool BackgroundOpen::Finish() {
    if (!run_) return false;
    WaitForSingleObject(run_->thread, INFINITE);
    const bool opened = run_->opened;
    run_.reset();
    return opened;
}

void BackgroundOpen::Stop() {
    if (!run_) return;
    run_->stopped.store(true);
    SetEvent(run_->cancel);
    WaitForSingleObject(run_->thread, INFINITE);
    if (run_->opened) ComClose(run_->port);
    run_.reset();
}
