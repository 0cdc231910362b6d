// Path normalisation.
#include "general/PathNames.h"

#include <cstring>

const char* const separator = "/";

namespace {

// Normalises `length` bytes of `path` in place and returns the new length.
size_t normalise(char* path, size_t length) {
    // out never runs ahead of in, so no byte is overwritten before it is read. The five bytes a,
    // backslash, b, slash, slash become "a/b/" in the loop and "a/b", length 3, after the trailing
    // cut.
    size_t out = 0;
    for (size_t in = 0; in < length; ++in) {
        char byte = path[in] == '\\' ? '/' : path[in];
        // Compares with the last byte written, already converted, so a mixed pair of backslash and
        // slash collapses too.
        if (byte == '/' && out > 0 && path[out - 1] == '/') continue;
        path[out++] = byte;
    }
    while (out > 0 && path[out - 1] == '/') --out;
    return out;
}

}  // namespace

void slasher(std::string& path) { path.resize(normalise(path.data(), path.size())); }

void slasher(char* path) {
    if (path) path[normalise(path, std::strlen(path))] = '\0';
}

std::string& backSlasher(std::string& path) {
    slasher(path);
    return path;
}

std::string normalisedPath(const char* path) {
    std::string copy(path);
    slasher(copy);
    return copy;
}

PathParts splitPath(const std::string& path) {
    size_t last = path.rfind('/');
    if (last == std::string::npos) return {".", path};
    // "/a" gives "/" and "a", "x/a" gives "x" and "a"; dirname differs for "/a", where it returns
    // an empty text.
    return {last == 0 ? "/" : path.substr(0, last), path.substr(last + 1)};
}

std::string dirname(const std::string& path) {
    size_t last = path.rfind('/');
    return last == std::string::npos ? path : path.substr(0, last);
}
