// SPDX-License-Identifier: MIT
// What each action did, as a line of text or as one JSON object.
#ifndef TOLVO_CLI_REPORT_H
#define TOLVO_CLI_REPORT_H

#include "arguments.h"

#include <ostream>
#include <string>
#include <vector>

namespace cli {

struct Outcome {
    Action action;
    std::vector<unsigned char> sent;  // the frame as built
    int written = 0;
    bool replied = false;  // read only
    std::string reply;     // read only: the reply text, cut at its first zero byte
    bool gone = false;     // read only: the port hung up or failed during the wait
    double ms = 0;         // the action's own time, from before its first call to after its last
};

// Text: a read prints its reply on one line, made safe for a terminal as the
// port list shows outside text (SafeText), never cut; a send prints nothing.
void PrintText(std::ostream& out, const Outcome& o);
// That line, without its newline.
std::string ShownReply(const std::string& reply);
// One object per line: action, its arguments, sent (frame bytes), written,
// for a read reply (bytes, or null for no reply) and text, and ms.
void PrintJson(std::ostream& out, int com, const Outcome& o);

// The answer to an action read from standard input, one line for each: "ok"
// for a send; for a read "reply " and the reply as PrintText shows it, or
// "no reply".
void PrintAnswer(std::ostream& out, const Outcome& o);

// A failure as one JSON object on a line: {"error": message, "reason":
// reason, "com": com}; without com when com is 0.
void PrintJsonError(std::ostream& out, const std::string& message, const std::string& reason, int com);

// A JSON string of UTF-8 text (the program's own messages, whose outside
// parts are made safe): quotes, backslashes and controls escaped.
std::string JsonText(const std::string& utf8);

// A JSON string of 8-bit text: each byte is the character of that code
// (ISO 8859-1), so that no byte is lost and the output stays valid UTF-8;
// the control characters (C0, DEL, C1) as \u escapes.
std::string JsonString(const std::string& bytes);

}  // namespace cli

#endif
