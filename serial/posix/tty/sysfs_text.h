// SPDX-License-Identifier: MIT
// The texts of sysfs attributes, parsed from the bytes as read. A device
// reports what it likes (a USB serial number, a product string), and a
// stand-in sysfs may hold anything, so each parser reads only within the
// bytes given.
#ifndef TOLVO_POSIX_SYSFS_TEXT_H
#define TOLVO_POSIX_SYSFS_TEXT_H

#include <cstddef>

namespace serial::tty {

// The length of an attribute's value: without the line end and blanks the
// kernel puts after it.
std::size_t AttrLength(const char* text, std::size_t len);

// A device number as the "dev" attribute writes it ("188:0"); false if the
// text is no such number.
bool ParseDevNumber(const char* text, std::size_t len, unsigned& major, unsigned& minor);

// Whether `name` is one of the names of a list separated by spaces, as the
// console's "active" attribute is ("tty0 ttyS0").
bool NamedInList(const char* list, std::size_t len, const char* name, std::size_t nameLen);

}  // namespace serial::tty

#endif
