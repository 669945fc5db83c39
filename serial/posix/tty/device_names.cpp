// SPDX-License-Identifier: MIT
#include "device_names.h"

#include "com_name.h"
#include "holders.h"
#include "stable_names.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace serial::tty {
namespace {

constexpr const char* kFamilies[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM", "/dev/ttyAMA"};
constexpr int kPortsPerFamily = 32;

constexpr std::size_t kOverrideLen = 256;
char gOverride[kMaxComNumber][kOverrideLen];  // empty string: no override

int ParseComNumber(const char* name) { return posix::ComNumberOf(name); }

}  // namespace

NameResult DevicePathFor(const char* win32Name, char* out, std::size_t outLen) {
    if (!win32Name) return NameResult::BadName;
    const int com = ParseComNumber(win32Name);
    if (com < 1) return NameResult::BadName;
    if (com > kMaxComNumber) return NameResult::NoSuchPort;
    const char* override = gOverride[com - 1];
    if (override[0]) {
        const int written = std::snprintf(out, outLen, "%s", override);
        return written < 0 || static_cast<std::size_t>(written) >= outLen ? NameResult::BadName : NameResult::Mapped;
    }
    const StableName stable = StableDevicePath(com, out, outLen);
    if (stable == StableName::Linked) return NameResult::Mapped;
    const int written =
        std::snprintf(out, outLen, "%s%d", kFamilies[(com - 1) / kPortsPerFamily], (com - 1) % kPortsPerFamily);
    if (written < 0 || static_cast<std::size_t>(written) >= outLen) return NameResult::BadName;
    if (stable == StableName::Absent) {
        // A kept number whose adapter is not plugged in is no port, as on
        // Windows: the kernel's name may be another adapter now. Only a
        // pseudo-terminal linked there (a module played by socat) is no
        // adapter of anyone's, and stays reachable as before.
        struct stat st;
        if (stat(out, &st) != 0 || !S_ISCHR(st.st_mode) || !IsPtySlave(st.st_rdev)) return NameResult::NoSuchPort;
    }
    return NameResult::Mapped;
}

int ComNumberOf(const char* win32Name) { return win32Name ? ParseComNumber(win32Name) : -1; }

void OverrideDevicePath(int comNumber, const char* path) {
    if (comNumber < 1 || comNumber > kMaxComNumber) return;
    char* slot = gOverride[comNumber - 1];
    if (!path) {
        slot[0] = '\0';
        return;
    }
    std::snprintf(slot, kOverrideLen, "%s", path);
}

}  // namespace serial::tty
