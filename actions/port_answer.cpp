// SPDX-License-Identifier: MIT
// What COM n is, looked up once, the same on every platform: the open of a
// network port takes long, any other does not; and the open as an action of
// a BackgroundAction, which every platform starts alike.
#include "BackgroundAction.h"

#include "ComTools.h"
#include "ModuleActions.h"
#include "held_port_answer.h"
#include "port_resolver.h"

#include <memory>
#include <utility>

PortAnswer::PortAnswer(int com) : com_(com) {
    if (serial::posix::NetworkPortRef network = serial::posix::NetworkPortOf(com))
        network_ = std::make_shared<const serial::posix::NetworkPortRef>(std::move(network));
}

bool PortAnswer::MayTakeLong() const { return network_ != nullptr; }

HeldPortAnswer::HeldPortAnswer(const PortAnswer& answer)
    : held(answer.com_, answer.network_ ? *static_cast<const serial::posix::NetworkPortRef*>(answer.network_.get())
                                        : serial::posix::NetworkPortRef()) {}

bool ConnectModule(const PortAnswer& answer) {
    const HeldPortAnswer held(answer);
    return ConnectModule(answer.Com());
}

bool StartOpen(BackgroundAction& worker, const PortAnswer& answer, std::function<void()> ended) {
    const auto port = static_cast<unsigned int>(answer.Com() - 1);
    return worker.Start(
        answer, [port] { return OpenModulePort(port); }, std::move(ended), [port] { ComClose(port); });
}
