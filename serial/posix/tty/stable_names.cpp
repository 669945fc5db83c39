// SPDX-License-Identifier: MIT
#include "stable_names.h"

#include "com_numbers.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace serial::tty {
namespace {

char gRoot[PATH_MAX];
char gLinkDir[PATH_MAX];
char gRecord[PATH_MAX];

template <typename... Args>
bool Format(char* out, std::size_t size, const char* format, Args... args) {
    const int n = std::snprintf(out, size, format, args...);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

void Init() {
    if (!gLinkDir[0]) OverrideStableRoot(nullptr);
}

bool Exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

}  // namespace

void OverrideStableRoot(const char* root) {
    // TOLVO_STABLE_NUMBERS_ROOT, like TOLVO_NETWORK_PORTS_ROOT, lets a test
    // run the programs against a tree of its own: without it, a developer
    // whose machine keeps numbers would have COM 33-96 lead to a real adapter.
    const char* fromEnvironment = std::getenv("TOLVO_STABLE_NUMBERS_ROOT");
    const char* r = root ? root : fromEnvironment && fromEnvironment[0] == '/' ? fromEnvironment : "";
    if (!Format(gRoot, sizeof gRoot, "%s", r) || !Format(gLinkDir, sizeof gLinkDir, "%s%s", r, comnumbers::kLinkDir) ||
        !Format(gRecord, sizeof gRecord, "%s%s/%s", r, comnumbers::kStateDir, comnumbers::kStateName)) {
        OverrideStableRoot(nullptr);
    }
}

const char* StableRecordPath() { return Init(), gRecord; }
const char* StableLinkDir() { return Init(), gLinkDir; }

bool StableRuleInstalled() {
    Init();
    for (const char* dir : comnumbers::kRuleDirs) {
        char rule[PATH_MAX], target[PATH_MAX];
        struct stat st;
        if (!Format(rule, sizeof rule, "%s%s/%s", gRoot, dir, comnumbers::kRuleName) || lstat(rule, &st) != 0) continue;
        // The first one found is the one udev reads; /dev/null or empty, it is turned off.
        if (realpath(rule, target) && std::strcmp(target, "/dev/null") == 0) return false;
        return stat(rule, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    }
    return false;
}

bool StableNumbersInForce() {
    Init();
    // A record left by a package removed but not purged keeps no number.
    return Exists(gLinkDir) || (Exists(gRecord) && StableRuleInstalled());
}

StableName StableDevicePath(int comNumber, char* out, std::size_t outLen) {
    if (comNumber < comnumbers::RangeStart("ttyUSB") ||
        comNumber >= comnumbers::RangeStart("ttyACM") + comnumbers::kRangeSize || !StableNumbersInForce())
        return StableName::NotInForce;
    // Once numbers are kept, the kernel's order names no adapter: COM 33 is
    // its link or nothing, never whatever is ttyUSB0 now.
    char link[PATH_MAX], node[PATH_MAX];
    if (!Format(link, sizeof link, "%s/COM%d", gLinkDir, comNumber)) return StableName::NotInForce;
    struct stat st;
    if (realpath(link, node) && stat(node, &st) == 0 && S_ISCHR(st.st_mode) && Format(out, outLen, "%s", node))
        return StableName::Linked;
    return Format(out, outLen, "%s", link) ? StableName::Absent : StableName::NotInForce;
}

}  // namespace serial::tty
