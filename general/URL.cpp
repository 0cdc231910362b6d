/*
 * Cuts URLs at their delimiters by plain searches, keeping no state and checking no syntax. The
 * scheme, domain and query cuts each search the text on their own. Normalizing and comparing both
 * go through one split, so they agree on where case stops mattering.
 */
#include "general/URL.h"

#include "general/StringFunctions.h"

std::string URL::getScheme(const std::string& url) {
    const size_t separator = url.find("://");
    return separator == std::string::npos ? std::string() : url.substr(0, separator);
}

std::string URL::getDomain(const std::string& url) {
    const size_t slashes = url.find("//");
    if (slashes == std::string::npos) return {};
    const size_t start = slashes + 2;
    const size_t end = url.find_first_of("/:?", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string URL::getFullPath(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

void URL::splitAuthorityAndPath(const std::string& url, std::string& authority, std::string& path) {
    const size_t slashes = url.find("//");
    const size_t pathStart = url.find('/', slashes == std::string::npos ? 0 : slashes + 2);
    if (pathStart == std::string::npos) {
        authority = url;
        path.clear();
        return;
    }
    authority = url.substr(0, pathStart);
    path = url.substr(pathStart);
}

std::string URL::normalizeDomainAndScheme(const std::string& url) {
    std::string authority, path;
    splitAuthorityAndPath(url, authority, path);
    Str_LowerCase(&authority[0]);
    return authority + path;
}

bool URL::compareUrls(const std::string& a, const std::string& b) {
    std::string authorityA, pathA, authorityB, pathB;
    splitAuthorityAndPath(a, authorityA, pathA);
    splitAuthorityAndPath(b, authorityB, pathB);
    return caseInsensitiveMatch(authorityA, authorityB) && pathA == pathB;
}
