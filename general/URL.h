#pragma once
// Splitting and comparing URLs as plain text, without decoding them.
#include <string>

class URL {
public:
    // The text before the first "://"; empty when there is none.
    static std::string getScheme(const std::string& url);
    // The text after the first "//" up to the first "/", ":" or "?" after
    // it, or to the end; empty when there is no "//".
    static std::string getDomain(const std::string& url);
    // The text before the first "?" or "#"; the whole text when neither occurs.
    static std::string getFullPath(const std::string& url);
    // The path begins at the first "/" after the first "//" (without "//",
    // at the first "/"); the authority is everything before it, scheme
    // included. Without such a "/" the authority is the whole text and the
    // path is empty.
    static void splitAuthorityAndPath(const std::string& url, std::string& authority, std::string& path);
    // The authority in lower case followed by the path unchanged.
    static std::string normalizeDomainAndScheme(const std::string& url);
    // True when the authorities are equal ignoring the case of ASCII letters
    // and the paths are equal byte for byte.
    static bool compareUrls(const std::string& a, const std::string& b);
};
