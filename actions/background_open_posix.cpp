// SPDX-License-Identifier: MIT
#include "BackgroundOpen.h"

#include "ComTools.h"
#include "ModuleActions.h"
#include "held_port_answer.h"
#include "net_port.h"
#include "port_resolver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <pthread.h>
#include <thread>
#include <sys/eventfd.h>
#include <unistd.h>

struct BackgroundOpen::Run {
    ~Run() {
        if (cancel >= 0) close(cancel);
    }
    unsigned int port = 0;
    // Readable once the open is to be cut short: every wait of a network
    // port's open polls it beside its socket.
    int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stopped{false};
    bool opened = false;  // written by the thread, read after the join
    std::thread thread;
};

BackgroundOpen::BackgroundOpen() = default;
BackgroundOpen::~BackgroundOpen() { Stop(); }

bool BackgroundOpen::Start(const PortAnswer& answer, std::function<void()> ended) {
    if (run_) return false;
    auto run = std::make_unique<Run>();
    if (run->cancel < 0) return false;
    run->port = static_cast<unsigned int>(answer.Com() - 1);
    Run* r = run.get();
    try {
        run->thread = std::thread([r, answer, ended = std::move(ended)] {
            // Named, so that it can be told from the toolkit's own threads
            // (in a debugger, and by the tests that check it is gone).
            pthread_setname_np(pthread_self(), kOpenThreadName);
            const HeldPortAnswer held(answer);
            serial::net::SetOpenCancel(r->cancel);
            r->opened = OpenModulePort(r->port);
            serial::net::SetOpenCancel(-1);
            if (!r->stopped.load()) ended();
        });
    } catch (const std::system_error&) {
        return false;
    }
    run_ = std::move(run);
    return true;
}

bool BackgroundOpen::Running() const { return run_ != nullptr; }

bool BackgroundOpen::Finish() {
    if (!run_) return false;
    run_->thread.join();
    const bool opened = run_->opened;
    run_.reset();
    return opened;
}

void BackgroundOpen::Stop() {
    if (!run_) return;
    run_->stopped.store(true);
    const std::uint64_t one = 1;
    // One write to a fresh eventfd cannot fail.
    (void)!write(run_->cancel, &one, sizeof one);
    run_->thread.join();
    if (run_->opened) ComClose(run_->port);
    run_.reset();
}
