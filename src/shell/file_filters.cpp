/*
 * Splits a semicolon-separated pattern list, trims the pieces, drops empty ones and rewrites the
 * rest so that letters match in both cases.
 */
#include "shell/file_filters.h"

#include "base/trim.h"

#include <cctype>

namespace vidmora::shell {

namespace {

std::string caseBlind(std::string_view glob) {
    std::string out;
    bool inClass = false;
    for (char c : glob) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '[') inClass = true;
        if (c == ']') inClass = false;
        // Text inside brackets is copied as it is, since classes cannot nest: "[ab].mp4" becomes
        // "[ab].[mM][pP]4".
        if (!inClass && std::isalpha(u) && u < 0x80) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> filterGlobs(std::string_view patterns) {
    std::vector<std::string> globs;
    while (true) {
        std::size_t end = patterns.find(';');
        std::string_view one = trimAsciiSpace(patterns.substr(0, end));
        if (one == "*.*") {
            globs.emplace_back("*");
        } else if (!one.empty()) {
            globs.push_back(caseBlind(one));
        }
        // Without this stop, npos + 1 would wrap to 0 and the last piece would be read forever.
        if (end == std::string_view::npos) break;
        patterns.remove_prefix(end + 1);
    }
    return globs;
}

}  // namespace vidmora::shell
