#pragma once
// A client of a running tolvad for the system tests: opened on the server's
// port and connected with the challenge, each step expected to succeed. A
// client whose open failed is handed back unconnected, so the test goes on
// to fail where it uses it.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/ServerClient.h"
#include "tests/support/TolvadProgram.h"

namespace systemtest {

inline std::unique_ptr<testsupport::ServerClient> connected(const TolvadServer& server,
                                                            SSL::SslEnvFactory* factory = nullptr,
                                                            const char* host = "127.0.0.1") {
    auto client = std::make_unique<testsupport::ServerClient>();
    const char* failure = client->open(server.port, factory, host);
    EXPECT_EQ(failure, nullptr) << failure;
    if (failure == nullptr) {
        EXPECT_EQ(client->connect(true), "");
    }
    return client;
}

}  // namespace systemtest
