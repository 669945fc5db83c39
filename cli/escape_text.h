// SPDX-License-Identifier: MIT
// Bytes from outside (a module's reply, words given on the command line)
// made safe to print on a terminal, on one line.
#ifndef TOLVO_CLI_ESCAPE_TEXT_H
#define TOLVO_CLI_ESCAPE_TEXT_H

#include <string>

namespace cli {

// Printable ASCII stays as it is; a backslash becomes \\, CR LF and tab
// become \r \n \t, and every other byte (controls, DEL, and every byte from
// 0x80 up, which a terminal could take as a C1 control or a broken UTF-8
// sequence) becomes \xNN. The result is printable ASCII only, and one line.
std::string EscapeControlBytes(const std::string& bytes);

}  // namespace cli

#endif
