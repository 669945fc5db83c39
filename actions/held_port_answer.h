// SPDX-License-Identifier: MIT
// A PortAnswer held for the opens of the thread that makes one of these:
// what each platform's action thread takes with it (port_answer.cpp).
#ifndef TOLVO_HELD_PORT_ANSWER_H
#define TOLVO_HELD_PORT_ANSWER_H

#include "BackgroundAction.h"
#include "port_resolver.h"

struct HeldPortAnswer {
    explicit HeldPortAnswer(const PortAnswer& answer);
    serial::posix::HeldAnswer held;
};

#endif
