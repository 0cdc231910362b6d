#pragma once
// Cache hooks for the file-layer tests: each connection's level stack, state
// and pending operation in a record of its own, with the deferrals and the
// committed files noted.
#include "database/CacheHooks.h"
#include "database/CacheLevels.h"

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class FakeCacheHooks : public TolvadProtocol::CacheHooks {
public:
    struct Connection {
        TolvadProtocol::cache_list* levels = nullptr;
        int32_t state = 0;
        bool pending = false;
        int deferrals = 0;
        unsigned deferredSave = 0;
    };

    FakeCacheHooks() { TolvadProtocol::setCacheHooks(this); }
    // Frees the levels left (the connection hooks must still be registered).
    ~FakeCacheHooks() override {
        for (auto& entry : connections) TolvadProtocol::db_clear_cache_(entry.first);
        TolvadProtocol::setCacheHooks(nullptr);
    }
    FakeCacheHooks(const FakeCacheHooks&) = delete;
    FakeCacheHooks& operator=(const FakeCacheHooks&) = delete;

    Connection& operator[](TolvadProtocol::Process* process) { return connections[process]; }

    TolvadProtocol::cache_list*& cacheLevels(TolvadProtocol::Process& process) override {
        return connections[&process].levels;
    }
    int32_t state(const TolvadProtocol::Process& process) override { return of(process).state; }
    void setState(TolvadProtocol::Process& process, int32_t state) override { of(process).state = state; }
    bool hasPendingOperation(const TolvadProtocol::Process& process) override { return of(process).pending; }
    void deferCacheCommit(TolvadProtocol::Process& process, unsigned save) override {
        Connection& connection = of(process);
        connection.pending = true;
        ++connection.deferrals;
        connection.deferredSave = save;
    }
    std::vector<std::string> lockedFileLines() override { return {}; }
    void cacheFileRolled(const char* lockName) override { rolled.push_back(lockName); }

    std::vector<std::string> rolled;  // lock names of the committed files, in order

private:
    Connection& of(const TolvadProtocol::Process& process) {
        return connections[const_cast<TolvadProtocol::Process*>(&process)];
    }

    std::map<TolvadProtocol::Process*, Connection> connections;
};

}  // namespace testsupport
