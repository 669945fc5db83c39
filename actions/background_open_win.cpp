// SPDX-License-Identifier: MIT
// Windows has no network ports of ours: every open is the driver's, made on
// the caller's thread.
#include "BackgroundOpen.h"

#include "ModuleActions.h"

PortAnswer::PortAnswer(int com) : com_(com) {}
bool PortAnswer::MayTakeLong() const { return false; }
bool ConnectModule(const PortAnswer& answer) { return ConnectModule(answer.Com()); }

struct BackgroundOpen::Run {};

BackgroundOpen::BackgroundOpen() = default;
BackgroundOpen::~BackgroundOpen() = default;
bool BackgroundOpen::Start(const PortAnswer&, std::function<void()>) { return false; }
bool BackgroundOpen::Running() const { return false; }
bool BackgroundOpen::Finish() { return false; }
void BackgroundOpen::Stop() {}
