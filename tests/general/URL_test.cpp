// Splitting, normalising and comparing URLs as plain text.
#include "general/URL.h"

#include <gtest/gtest.h>

namespace {

// Runs rows of URLs through the URL functions and compares the results as plain text. The first
// table gives the expected pieces and normalised form of one URL, the second the expected verdict
// on a pair. The rows show that splitting keeps the case as given, while normalising and comparing
// ignore it up to the path.
struct UrlCase {
    const char* url;
    const char* scheme;
    const char* domain;
    const char* fullPath;
    const char* authority;
    const char* path;
    // The authority in lower case followed by the unchanged path.
    const char* normalized;
};

TEST(URL, SplitsEveryPart) {
    const UrlCase cases[] = {
        {"https://Server.Example.COM:8443/Path/To?Query=X#frag", "https", "Server.Example.COM",
         "https://Server.Example.COM:8443/Path/To", "https://Server.Example.COM:8443", "/Path/To?Query=X#frag",
         "https://server.example.com:8443/Path/To?Query=X#frag"},
        {"HTTP://Host", "HTTP", "Host", "HTTP://Host", "HTTP://Host", "", "http://host"},
        {"http://host?q=/A", "http", "host", "http://host", "http://host?q=", "/A", "http://host?q=/A"},
        {"http://user@Host/", "http", "user@Host", "http://user@Host/", "http://user@Host", "/", "http://user@host/"},
        {"//Host/A", "", "Host", "//Host/A", "//Host", "/A", "//host/A"},
        {"mailto:Someone@Example.com", "", "", "mailto:Someone@Example.com", "mailto:Someone@Example.com", "",
         "mailto:someone@example.com"},
        {"Relative/Path/File#Top", "", "", "Relative/Path/File", "Relative", "/Path/File#Top",
         "relative/Path/File#Top"},
        {"/Absolute", "", "", "/Absolute", "", "/Absolute", "/Absolute"},
        {"", "", "", "", "", "", ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.scheme, URL::getScheme(c.url));
        EXPECT_EQ(c.domain, URL::getDomain(c.url));
        EXPECT_EQ(c.fullPath, URL::getFullPath(c.url));
        // Starting from "old" shows that empty parts are written too and do not keep earlier text.
        std::string authority = "old", path = "old";
        URL::splitAuthorityAndPath(c.url, authority, path);
        EXPECT_EQ(c.authority, authority);
        EXPECT_EQ(c.path, path);
        EXPECT_EQ(c.normalized, URL::normalizeDomainAndScheme(c.url));
    }
}

struct CompareCase {
    const char* a;
    const char* b;
    bool equal;
};

TEST(URL, ComparesTheAuthorityIgnoringCaseAndThePathExactly) {
    const CompareCase cases[] = {
        {"https://Host.Example.com:8443/a/B?x", "HTTPS://host.example.COM:8443/a/B?x", true},
        {"https://host/a/B", "https://host/a/b", false},
        {"https://host/a", "https://host:8443/a", false},
        {"https://host", "https://HOST", true},
        {"https://host", "https://host/", false},
        {"Relative/Path", "relative/Path", true},
        {"Relative/Path", "Relative/path", false},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(c.equal, URL::compareUrls(c.a, c.b));
        // The verdict must not depend on the order of the arguments.
        EXPECT_EQ(c.equal, URL::compareUrls(c.b, c.a));
    }
}

}  // namespace
