/*
 * Wraps text in single quotes for a POSIX shell; it's becomes 'it'\''s': close the quotes, escape
 * one, reopen.
 */
#include "server/ShellQuoting.h"

namespace TolvadProtocol {

std::string escapeSystemArgUnix(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace TolvadProtocol
