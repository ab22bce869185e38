// Reads one URL a line (JSON string escapes decoded: "\t", "\n", "\r",
// "\\", "\uXXXX" for ASCII) and prints one line each: the href, or "!failure".
#include "base/url/url.hpp"

#include <iostream>
#include <string>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lines carry control characters escaped, so that a tab or line feed in a
// URL survives the line format.
std::string unescape(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        const char next = line[++i];
        switch (next) {
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'u':
                if (i + 4 < line.size()) {
                    int v = 0;
                    for (int k = 1; k <= 4; ++k) v = v * 16 + hex_digit(line[i + static_cast<std::size_t>(k)]);
                    out += static_cast<char>(v);
                    i += 4;
                }
                break;
            default: out += next; break;
        }
    }
    return out;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto url = vk::url::parse(unescape(line));
        std::cout << (url ? url->href() : std::string("!failure")) << '\n';
    }
    return 0;
}
