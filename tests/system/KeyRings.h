#pragma once
// Key rings for the TLS system tests, made once per test program by
// scripts/make-test-keyring, and the test process's own TLS client
// environment over the client key ring.
#include <stdexcept>
#include <string>

#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace systemtest {

inline const testsupport::TempDir& keyRings() {
    static testsupport::TempDir* dir = [] {
        auto* made = new testsupport::TempDir;
        const auto result = testsupport::runProgram(TOLVA_SOURCE_DIR "/scripts/make-test-keyring", {made->path()});
        if (!result.exited || result.status != 0) throw std::runtime_error("make-test-keyring failed: " + result.err);
        return made;
    }();
    return *dir;
}

// The arguments that make tolvad secure with the server key ring.
inline std::vector<std::string> secureServerArguments() {
    return {"-secure", "on", "-keyDB", keyRings().file("server.kdb")};
}

// Replaces the process's TLS environments with a client's over a client
// key ring (its key "client"); SSL::SslEnvFactory::reset() ends them.
inline void startClientTls(const std::string& ring = "client.kdb") {
    SSL::SslEnvFactory::reset();
    auto* configuration =
        new SSL::SslConfiguration(keyRings().path().c_str(), nullptr, keyRings().file(ring).c_str(), nullptr,
                                  nullptr, nullptr, false, false, nullptr, false, false, nullptr);
    SSL::SslEnvFactory::registerConfiguration(configuration);
    configuration->validConfiguration();
    SSL::SslEnvFactory::startEnvironments();
}

}  // namespace systemtest
