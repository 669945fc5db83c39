// SPDX-License-Identifier: MIT
// Windows has no network ports of ours: every open is the driver's, made on
// the caller's thread.
#include "BackgroundOpen.h"

bool OpenMayTakeLong(int) { return false; }

struct BackgroundOpen::Run {};

BackgroundOpen::BackgroundOpen() = default;
BackgroundOpen::~BackgroundOpen() = default;
bool BackgroundOpen::Start(unsigned int, std::function<void()>) { return false; }
bool BackgroundOpen::Running() const { return false; }
bool BackgroundOpen::Finish() { return false; }
void BackgroundOpen::Stop() {}
