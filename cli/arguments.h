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
};

struct Plan {
    int com = 0;  // 1-128
    bool json = false;
    std::vector<Action> actions;
};

enum class Parsed { Run, Help, Version, Bad };

// On Bad, `error` says what is wrong, in one line without the program's name.
Parsed ParseArguments(int argc, const char* const* argv, Plan& plan, std::string& error);

// The one usage line, and the whole help text.
extern const char kUsage[];
extern const char kHelp[];

// The name of an action as it is written on the command line.
const char* ActionName(Action::Kind kind);

}  // namespace cli

#endif
