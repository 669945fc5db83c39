// SPDX-License-Identifier: MIT
// The configuration's files on Windows: the machine's under %ProgramData%,
// the user's under %APPDATA%; read with kernel32, C:\ and \\server\ names.
#include "network_config.h"
#include "network_config_files.h"
#include "wide_names.h"

#include <string>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace serial::net {

std::wstring Utf16(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

namespace {

// An environment variable in UTF-8; empty when unset.
std::string EnvUtf8(const wchar_t* name) {
    std::wstring w(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, &w[0], static_cast<DWORD>(w.size()));
    if (n == 0 || n >= w.size()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(n), &out[0], size, nullptr, nullptr);
    return out;
}

}  // namespace

Ipv4Form Ipv4FormOf(const std::string& host) {
    unsigned char quad[4];
    if (inet_pton(AF_INET, host.c_str(), quad) == 1) return Ipv4Form::DottedQuad;
    // Windows' inet_addr takes the same forms as inet_aton; all-ones is a dotted quad, taken above.
    return inet_addr(host.c_str()) != INADDR_NONE ? Ipv4Form::Other : Ipv4Form::None;
}

bool IsIpv6Address(const std::string& host) {
    unsigned char v6[16];
    return inet_pton(AF_INET6, host.c_str(), v6) == 1;
}

// C:\... (or C:/...), or \\server\share\...
bool IsAbsolutePath(std::string_view v) {
    const bool drive = v.size() >= 3 && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) &&
                       v[1] == ':' && (v[2] == '\\' || v[2] == '/');
    const bool unc = v.size() >= 3 && v[0] == '\\' && v[1] == '\\' && v[2] != '\\';
    return drive || unc;
}

// As the POSIX one: a file that is not there (nor its directory) adds
// nothing; one that is there and cannot be read is told, with Windows' code.
bool ReadSmallFile(const std::string& path, std::string& out, bool& cut, std::string& why) {
    why.clear();
    const HANDLE h = CreateFileW(Utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            why = "cannot be read (Windows error " + std::to_string(e) + ")";
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "is not a regular file";
        CloseHandle(h);
        return false;
    }
    const bool read = ReadText(
        [&](char* buf, std::size_t n) -> long {
            DWORD r = 0;
            return ReadFile(h, buf, static_cast<DWORD>(n), &r, nullptr) ? static_cast<long>(r) : -1;
        },
        out, cut);
    if (!read) why = "cannot be read (Windows error " + std::to_string(GetLastError()) + ")";
    CloseHandle(h);
    return read;
}

// Windows keeps who may read a file in its ACL, which the profile's folders
// already keep to the user: there is no mode to warn of.
bool OthersMayRead(const std::string&) { return false; }

// A variable that is unset or not an absolute path names no file.
std::string SystemConfigFile() {
    const std::string machine = EnvUtf8(L"ProgramData");
    return IsAbsolutePath(machine) ? machine + "\\tolvo-serial-sample\\network-ports" : "";
}

std::vector<std::string> ConfigFiles() {
    std::vector<std::string> files;
    const std::string machine = SystemConfigFile();
    if (!machine.empty()) files.push_back(machine);
    const std::string user = EnvUtf8(L"APPDATA");
    if (IsAbsolutePath(user)) files.push_back(user + "\\tolvo-serial-sample\\network-ports");
    return files;
}

const std::vector<const char*>& ConfigFileVariables() {
    static const std::vector<const char*> names = {"ProgramData", "APPDATA"};
    return names;
}

}  // namespace serial::net
