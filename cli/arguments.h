// SPDX-License-Identifier: MIT
// The command line of tolvo_serial_io: a COM number and the actions to run on
// it, in order. Everything is checked before the port is opened, so that bad
// arguments never open or send anything.
#ifndef TOLVO_CLI_ARGUMENTS_H
#define TOLVO_CLI_ARGUMENTS_H

#include <string>
#include <vector>

namespace cli {

constexpr unsigned kMaxWaitMs = 60000;

struct Action {
    enum class Kind { SendByte, SendBit, Read } kind = Kind::Read;
    unsigned char value = 0;  // send-byte
    bool input = false;       // send-byte --input: letter 'I' instead of 'O'
    int bit = 0;              // send-bit
    unsigned waitMs = 0;      // read
    bool untilCr = false;     // read --until-cr: done as soon as a CR came
};

struct Plan {
    int com = 0;  // 1-128
    bool json = false;
    bool trace = false;  // --trace: the serial layer's trace on standard error (TOLVO_SERIAL_TRACE=-)
    bool fromInput = false;  // COM -: the actions come from standard input, a line at a time
    std::vector<Action> actions;
};

enum class Parsed { Run, Help, Version, Bad };

// On Bad, `error` says what is wrong, in one line without the program's name.
Parsed ParseArguments(int argc, const char* const* argv, Plan& plan, std::string& error);

// One line of standard input: actions as on the command line, split at
// blanks. True with no actions for a blank line; false with `error` set.
bool ParseActionLine(const std::string& line, std::vector<Action>& actions, std::string& error);

// The one usage line, and the whole help text.
extern const char kUsage[];
extern const char kHelp[];

// The name of an action as it is written on the command line.
const char* ActionName(Action::Kind kind);

}  // namespace cli

#endif
