#pragma once
// Path normalisation. A normalised path has only forward slashes, no doubled
// slashes and no trailing slash; the root "/" alone normalises to the empty
// text.
#include <string>

// "/": the separator used where paths are joined.
extern const char* const separator;

// In place: backslashes become "/", runs of slashes collapse to one, trailing
// slashes are cut, and a text that is then exactly "/" becomes empty.
void slasher(std::string& path);
// The same on a terminated character buffer (the result is never longer).
// A null buffer is left alone.
void slasher(char* path);
// slasher, returning the same string.
std::string& backSlasher(std::string& path);

// A normalised copy of a text that must not be null.
std::string normalisedPath(const char* path);

// The text before the last "/", or the whole text when it holds none.
std::string dirname(const std::string& path);

// A path split at its last "/" into the directory to list ("/" when the text
// before the "/" is empty, "." when there is no "/") and the name after it.
struct PathParts {
    std::string directory;
    std::string name;
};
PathParts splitPath(const std::string& path);
