// SPDX-License-Identifier: MIT
// tolvo_serial_io: the dialog's actions from a shell, for test jigs and
// scripts. The port is opened as "Verbinden" opens it, once, and the actions
// run on it in order.
#include "ComTools.h"
#include "ModuleActions.h"
#include "arguments.h"
#include "open_failure.h"
#include "process.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#ifndef TOLVO_VERSION
#define TOLVO_VERSION "unknown"
#endif

namespace {

enum Exit { kOk = 0, kNoReply = 1, kBadArguments = 2, kCannotOpen = 3, kGone = 4, kNoOutput = 5, kNoInput = 6 };

// A line of standard input longer than this is refused, not taken in parts.
constexpr std::size_t kMaxLine = 4096;

// The byte-order mark that editors on Windows put before a file saved as
// UTF-8: no part of the first line's first action.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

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
            const InputReply r =
                ReadInputsWatching(port, a.waitMs, a.untilCr ? ReplyEnd::AtCr : ReplyEnd::AfterWait);
            o.sent.assign(r.request.begin(), r.request.end());
            o.written = r.written;
            o.replied = r.replied;
            o.reply = r.text;
            o.gone = r.gone;
            break;
        }
    }
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return o;
}

// Flushes standard output; false, with the reason told on stderr, when it
// could not be written (a full disk, a closed pipe).
bool OutputWritten() {
    errno = 0;
    std::cout.flush();
    if (std::cout) return true;
    const int e = errno;
    std::cerr << "tolvo_serial_io: cannot write the output" << (e ? std::string(": ") + std::strerror(e) : "")
              << '\n';
    return false;
}

void Fail(const cli::Plan& plan, const std::string& message, const char* reason, int com) {
    std::cerr << "tolvo_serial_io: " << message << '\n';
    if (plan.json) cli::PrintJsonError(std::cout, message, reason, com);
}

// One action on the open port, reported; the exit status it asks for, and
// whether the run goes on after it.
int Act(const cli::Plan& plan, unsigned int port, const cli::Action& a, bool& goOn) {
    const cli::Outcome o = Run(port, a);
    if (plan.json)
        cli::PrintJson(std::cout, plan.com, o);
    else if (plan.fromInput)
        cli::PrintAnswer(std::cout, o);
    else
        cli::PrintText(std::cout, o);
    const std::string com = "COM " + std::to_string(plan.com) + ": ";
    int status = kOk;
    goOn = true;
    if (o.written != static_cast<int>(o.sent.size())) {
        Fail(plan,
             com + cli::ActionName(a.kind) + ": only " + std::to_string(o.written) + " of " +
                 std::to_string(o.sent.size()) + " bytes written; the port may have gone away",
             "gone", plan.com);
        status = kGone;
        goOn = false;
    } else if (o.gone) {
        Fail(plan, com + "read: the port went away during the wait (hung up or failed)", "gone", plan.com);
        status = kGone;
        goOn = false;
    } else if (a.kind == cli::Action::Kind::Read && !o.replied) {
        std::cerr << "tolvo_serial_io: " << com << "no reply within " << a.waitMs << " ms\n";
        status = kNoReply;
    }
    if (!OutputWritten()) {
        status = std::max<int>(status, kNoOutput);
        goOn = false;
    }
    return status;
}

// The next byte of standard input, or EOF at its end and when it cannot be
// read; then `error` is set to why (an errno value, never 0). A stream that
// cannot be read must not pass for one that ended: the batch would seem done.
int NextByte(int& error) {
    for (;;) {
        errno = 0;
        const int c = std::getc(stdin);
        if (c != EOF || !std::ferror(stdin)) return c;
        const int e = errno;
        std::clearerr(stdin);
        if (e == EINTR) continue;
        // Input left non-blocking by whoever passed it on has nothing yet,
        // which is no end: wait until there is more (or its end, or an error).
        if (e == EAGAIN || e == EWOULDBLOCK) {
            if (cli::WaitForInput(e, error)) continue;
            return EOF;
        }
        error = e ? e : EIO;
        return EOF;
    }
}

// COM -: a line at a time, each answered before the next is read.
int ActOnInput(const cli::Plan& plan, unsigned int port) {
    int status = kOk;
    std::string line;
    int error = 0;
    for (int lines = 0;; ++lines) {
        line.clear();
        bool tooLong = false;
        bool markLooked = lines > 0;
        int c = 0;
        while ((c = NextByte(error)) != EOF && c != '\n') {
            if (line.size() < kMaxLine)
                line += static_cast<char>(c);
            else
                tooLong = true;
            if (!markLooked && line.size() == sizeof kByteOrderMark - 1) {
                markLooked = true;
                if (line == kByteOrderMark) line.clear();
            }
        }
        if (error) {
            // What the line held so far is dropped: it may have been cut,
            // and a cut action is another action.
            Fail(plan,
                 "cannot read standard input" + (lines ? " after line " + std::to_string(lines) : std::string()) +
                     ": " + std::strerror(error),
                 "unreadable input", plan.com);
            OutputWritten();  // a failure is told; the status stays the higher 6
            return kNoInput;
        }
        if (c == EOF && line.empty()) break;
        std::vector<cli::Action> actions;
        std::string problem;
        if (tooLong) problem = "a line of more than " + std::to_string(kMaxLine) + " bytes";
        if (tooLong || !cli::ParseActionLine(line, actions, problem)) {
            // The line is refused whole; the port stays open for the next.
            if (!plan.json) std::cout << "error " << problem << '\n';
            Fail(plan, problem, "bad arguments", plan.com);
            status = std::max<int>(status, kBadArguments);
            if (!OutputWritten()) return kNoOutput;
            continue;
        }
        for (const cli::Action& a : actions) {
            bool goOn = true;
            status = std::max(status, Act(plan, port, a, goOn));
            if (!goOn) return status;
        }
        if (c == EOF) break;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (!cli::KeepStandardDescriptors()) {
        std::cerr << "tolvo_serial_io: a standard descriptor is closed and /dev/null cannot be opened in its place; "
                     "nothing opened\n";
        return kCannotOpen;
    }
    cli::ReportClosedPipes();
    cli::Plan plan;
    std::string error;
    switch (cli::ParseArguments(argc, argv, plan, error)) {
        case cli::Parsed::Help: std::cout << cli::kHelp; return OutputWritten() ? kOk : kNoOutput;
        case cli::Parsed::Version:
            std::cout << "tolvo_serial_io " TOLVO_VERSION "\n";
            return OutputWritten() ? kOk : kNoOutput;
        case cli::Parsed::Bad:
            std::cerr << "tolvo_serial_io: " << error << '\n' << cli::kUsage << '\n';
            if (plan.json) cli::PrintJsonError(std::cout, error, "bad arguments", plan.com);
            return OutputWritten() ? kBadArguments : kNoOutput;
        case cli::Parsed::Run: break;
    }
    if (plan.trace) cli::TraceToStandardError();

    cli::ReportConfiguration(std::cerr);
    // As "Verbinden" does it: the port index is the COM number less one.
    const auto port = static_cast<unsigned int>(plan.com - 1);
    cli::HoldEndSignals();
    if (!ConnectModule(plan.com)) {
        // Asked before anything is printed: writing to the console resets Windows' last error.
        const cli::OpenFailure why = cli::WhyNotOpened(plan.com);
        cli::ActAsAlways();
        Fail(plan, "cannot open " + why.text, why.reason.c_str(), plan.com);
        return OutputWritten() ? kCannotOpen : kNoOutput;
    }
    cli::CloseOnEndSignals(port);
    cli::ReportOpened(plan.com, std::cerr);

    int status = kOk;
    if (plan.fromInput) {
        status = ActOnInput(plan, port);
    } else {
        for (const cli::Action& a : plan.actions) {
            bool goOn = true;
            status = std::max(status, Act(plan, port, a, goOn));
            if (!goOn) break;
        }
    }
    cli::HoldEndSignals();
    ComClose(port);
    ComExit();
    cli::ActAsAlways();
    return status;
}
