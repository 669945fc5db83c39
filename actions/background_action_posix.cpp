// SPDX-License-Identifier: MIT
#include "BackgroundAction.h"

#include "held_port_answer.h"
#include "net_port.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <pthread.h>
#include <thread>
#include <sys/eventfd.h>
#include <unistd.h>

struct BackgroundAction::Run {
    ~Run() {
        if (cancel >= 0) close(cancel);
    }
    // Readable once the action is to be cut short: every wait of a network
    // port's calls polls it beside its socket.
    int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stopped{false};
    bool result = false;  // written by the thread, read after the join
    std::function<void()> undo;
    std::thread thread;
};

BackgroundAction::BackgroundAction() = default;
BackgroundAction::~BackgroundAction() { Stop(); }

bool BackgroundAction::Start(const PortAnswer& answer, std::function<bool()> action, std::function<void()> ended,
                             std::function<void()> undo) {
    if (run_) return false;
    auto run = std::make_unique<Run>();
    if (run->cancel < 0) return false;
    run->undo = std::move(undo);
    Run* r = run.get();
    try {
        run->thread = std::thread([r, answer, action = std::move(action), ended = std::move(ended)] {
            // Named, so that it can be told from the toolkit's own threads
            // (in a debugger, and by the tests that check it is gone).
            pthread_setname_np(pthread_self(), kActionThreadName);
            const HeldPortAnswer held(answer);
            serial::net::SetOpenCancel(r->cancel);
            r->result = action();
            serial::net::SetOpenCancel(serial::net::kNoCancel);
            if (!r->stopped.load()) ended();
        });
    } catch (const std::system_error&) {
        return false;
    }
    run_ = std::move(run);
    return true;
}

bool BackgroundAction::Running() const { return run_ != nullptr; }

bool BackgroundAction::Finish() {
    if (!run_) return false;
    run_->thread.join();
    const bool result = run_->result;
    run_.reset();
    return result;
}

void BackgroundAction::Stop() {
    if (!run_) return;
    run_->stopped.store(true);
    const std::uint64_t one = 1;
    // One write to a fresh eventfd cannot fail.
    (void)!write(run_->cancel, &one, sizeof one);
    run_->thread.join();
    if (run_->result && run_->undo) run_->undo();
    run_.reset();
}
