#pragma once
// A bounded HTTP GET for certificate revocation lists: plain HTTP/1.0, no
// redirects, the whole exchange (name look-up included) within a deadline and
// the body within a size.
#include <chrono>
#include <cstddef>
#include <string>

namespace trz {

using Clock = std::chrono::steady_clock;

struct HttpUrl {
    std::string host;  // without brackets for an IPv6 address
    std::string port;  // "80" unless given
    std::string path;  // from the first "/", "/" when none
};

// Parses "http://host[:port][/path]"; false for any other form (another
// scheme, user information, characters that do not belong in a request line).
bool parseHttpUrl(const std::string& url, HttpUrl& parsed);

// Fetches the URL with status 200 into `body`. False, with `why`, when the
// URL is not usable, the server cannot be reached or answers otherwise, the
// body would exceed `maxBody` bytes or the deadline passes.
bool httpGet(const std::string& url, Clock::time_point deadline, std::size_t maxBody, std::string& body,
             std::string& why);

}  // namespace trz
