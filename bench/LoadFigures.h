#pragma once
// What the load clients of tolvad share: connecting many clients, the
// percentile of latencies and the open-file limit, with the reading of their
// command lines (bench/CommandLine.h). Header only: each program of bench/ is
// one source.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/CommandLine.h"
#include "tests/support/ServerClient.h"

namespace bench {

// The value below which `fraction` of the values lie (reorders them).
inline double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// `count` clients connected with the challenge; fewer when one fails (why is
// printed).
inline std::vector<std::unique_ptr<testsupport::ServerClient>> connectAll(int port, int count) {
    std::vector<std::unique_ptr<testsupport::ServerClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<testsupport::ServerClient>();
        if (const char* failure = client->open(static_cast<unsigned short>(port))) {
            std::fprintf(stderr, "connection %d: %s\n", i, failure);
            break;
        }
        const std::string refused = client->connect(true, "bench" + std::to_string(i), "loadhost");
        if (!refused.empty()) {
            std::fprintf(stderr, "connection %d refused: %s\n", i, refused.c_str());
            break;
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

inline void raiseOpenFileLimit() {
    rlimit limits{};
    if (getrlimit(RLIMIT_NOFILE, &limits) == 0) {
        limits.rlim_cur = limits.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limits);
    }
}

}  // namespace bench
