// SPDX-License-Identifier: MIT
// A built program as it is started: its words as CMake gives them, joined
// by '|' (the cross build's emulator first, where there is one).
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> StartedCommand(const char* joined) {
    std::vector<std::string> words;
    std::istringstream in(joined);
    for (std::string word; std::getline(in, word, '|');) words.push_back(word);
    return words;
}
