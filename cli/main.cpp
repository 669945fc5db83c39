// SPDX-License-Identifier: MIT
// tolvo_serial_io: the dialog's actions from a shell, for test jigs and
// scripts. The port is opened as "Verbinden" opens it, once, and the actions
// run on it in order.
#include "ComTools.h"
#include "ModuleActions.h"
#include "arguments.h"
#include "open_failure.h"
#include "report.h"

#include <chrono>
#include <iostream>

#ifndef TOLVO_VERSION
#define TOLVO_VERSION "unknown"
#endif

namespace {

constexpr int kBaud = 9600;
constexpr int kParityNone = 0;
constexpr int kOneStopBit = 0;
constexpr int kEightDataBits = 1;

enum Exit { kOk = 0, kNoReply = 1, kBadArguments = 2, kCannotOpen = 3, kNotWritten = 4 };

cli::Outcome Run(unsigned int port, const cli::Action& a) {
    cli::Outcome o;
    o.action = a;
    const auto start = std::chrono::steady_clock::now();
    switch (a.kind) {
        case cli::Action::Kind::SendByte:
        case cli::Action::Kind::SendBit: {
            const OutSent s = a.kind == cli::Action::Kind::SendByte ? SendOutByte(port, a.input, a.value)
                                                                   : SendOutBit(port, a.bit);
            o.sent.assign(s.frame.begin(), s.frame.end());
            o.written = s.written;
            break;
        }
        case cli::Action::Kind::Read: {
            const InputReply r = ReadInputs(port, a.waitMs);
            o.sent.assign(r.request.begin(), r.request.end());
            o.written = r.written;
            o.replied = r.replied;
            o.reply = r.text;
            break;
        }
    }
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    cli::Plan plan;
    std::string error;
    switch (cli::ParseArguments(argc, argv, plan, error)) {
        case cli::Parsed::Help: std::cout << cli::kHelp; return kOk;
        case cli::Parsed::Version: std::cout << "tolvo_serial_io " TOLVO_VERSION "\n"; return kOk;
        case cli::Parsed::Bad:
            std::cerr << "tolvo_serial_io: " << error << '\n' << cli::kUsage << '\n';
            return kBadArguments;
        case cli::Parsed::Run: break;
    }

    cli::ReportConfiguration(std::cerr);
    // As "Verbinden" does it: the port index is the COM number less one.
    ComInit();
    PortNum = plan.com - 1;
    if (!ComOpen(static_cast<unsigned int>(PortNum), kBaud, kParityNone, kOneStopBit, kEightDataBits)) {
        // Asked before anything is printed: writing to the console resets Windows' last error.
        const std::string why = cli::WhyNotOpened(plan.com);
        std::cerr << "tolvo_serial_io: cannot open " << why << '\n';
        return kCannotOpen;
    }
    cli::ReportOpened(plan.com, std::cerr);

    int status = kOk;
    for (const cli::Action& a : plan.actions) {
        const cli::Outcome o = Run(static_cast<unsigned int>(PortNum), a);
        if (plan.json)
            cli::PrintJson(std::cout, plan.com, o);
        else
            cli::PrintText(std::cout, o);
        std::cout.flush();
        if (o.written != static_cast<int>(o.sent.size())) {
            std::cerr << "tolvo_serial_io: COM " << plan.com << ": " << cli::ActionName(a.kind) << ": only "
                      << o.written << " of " << o.sent.size() << " bytes written; the port may have gone away\n";
            status = kNotWritten;
            break;
        }
        if (a.kind == cli::Action::Kind::Read && !o.replied) {
            std::cerr << "tolvo_serial_io: COM " << plan.com << ": no reply within " << a.waitMs << " ms\n";
            status = kNoReply;
        }
    }
    ComClose(static_cast<unsigned int>(PortNum));
    ComExit();
    return status;
}
