// SPDX-License-Identifier: MIT
// Text from outside the program (other users' process names, lock files,
// what a USB device says of itself, device and mount paths) made fit to be
// shown to a person. Any local user may name a process as they like and any
// device may report anything: raw, such text could set a terminal's title,
// clear its screen or forge a line of the report.
#ifndef TOLVO_SAFE_TEXT_H
#define TOLVO_SAFE_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The longest outside text shown, in bytes: a program name of 4 KB would
// push the rest of its line (the PID) out of sight.
constexpr std::size_t kShownTextMax = 256;

// `raw` as one line that can go to a terminal as it is:
// - printable ASCII and valid UTF-8 stay;
// - control bytes (below 0x20, and 0x7f), every byte of invalid UTF-8, and
//   the characters that steer a terminal or reorder what it shows (the C1
//   controls U+0080-U+009F, the line and paragraph separators, the
//   bidirectional controls, and Unicode's default-ignorable code points
//   such as the byte-order mark and the zero-width space) are shown escaped: \n, \r, \t, else \xHH for each
//   byte; a backslash shows as \\, so that the escapes tell truly what is there;
// - at most `max` bytes: what does not fit is cut before a whole escape or
//   character and marked by "..." at the end.
std::string SafeText(std::string_view raw, std::size_t max = kShownTextMax);

// The columns SafeText's output takes: one per character.
std::size_t ShownWidth(std::string_view safe);

}  // namespace text

#endif
