// SPDX-License-Identifier: MIT
// The COM number in a Win32 device name, which every kind of port and every
// platform reads alike.
#ifndef TOLVO_COM_NAME_H
#define TOLVO_COM_NAME_H

namespace serial::posix {

// The decimal number after "\\.\COM" (any case), with no leading zero; -1
// when the name is not of that form, a number far outside every table
// (1000000) when it is too long to hold.
inline int ComNumberOf(const char* name) {
    if (!name) return -1;
    static const char kPrefix[] = "\\\\.\\";
    for (const char* k = kPrefix; *k; ++k, ++name)
        if (*name != *k) return -1;
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm'))
        return -1;
    name += 3;
    if (name[0] < '1' || name[0] > '9') return -1;  // no empty number, no leading zero
    long n = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') return -1;
        n = n * 10 + (*name - '0');
        if (n > 1000000) return 1000000;  // far outside the table, stop before overflow
    }
    return static_cast<int>(n);
}

}  // namespace serial::posix

#endif
