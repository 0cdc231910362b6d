#pragma once
// Connections for the lock and file list tests: plain records registered
// through the connection hooks, which note every wait, grant and time-out
// the lists cause.
#include "database/ConnectionHooks.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace testsupport {

struct FakeConnection {
    int32_t id = 0;
    TolvadProtocol::HeldLockMap held;
    TolvadProtocol::OpenHandleList handles;
    int32_t deadline = 0;
    bool commitPending = false;
    std::string timeoutReply;  // the failure text of the last time-out

    TolvadProtocol::Process* process() { return reinterpret_cast<TolvadProtocol::Process*>(this); }
    std::string name() const { return "P" + std::to_string(id); }
};

class FakeConnectionHooks : public TolvadProtocol::ConnectionHooks {
public:
    FakeConnectionHooks() { TolvadProtocol::setConnectionHooks(this); }
    ~FakeConnectionHooks() override { TolvadProtocol::setConnectionHooks(nullptr); }
    FakeConnectionHooks(const FakeConnectionHooks&) = delete;
    FakeConnectionHooks& operator=(const FakeConnectionHooks&) = delete;

    // A new connection with the next id (P1, P2, ...); it lives as long as
    // the hooks.
    FakeConnection& connect() {
        connections.emplace_back();
        connections.back().id = static_cast<int32_t>(connections.size());
        return connections.back();
    }
    FakeConnection& operator[](int id) { return connections.at(id - 1); }

    // The events noted since the last call: "wait P2", "grant P3",
    // "timeout P4".
    std::vector<std::string> takeEvents() {
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }

    int32_t connectionId(const TolvadProtocol::Process& process) override { return fake(process).id; }
    TolvadProtocol::HeldLockMap& heldLocks(TolvadProtocol::Process& process) override { return fake(process).held; }
    TolvadProtocol::OpenHandleList& openHandles(TolvadProtocol::Process& process) override {
        return fake(process).handles;
    }
    int32_t lockWaitDeadline(const TolvadProtocol::Process& process) override { return fake(process).deadline; }
    bool commitPending(const TolvadProtocol::Process& process) override { return fake(process).commitPending; }
    void waitForLock(TolvadProtocol::Process& process, int32_t deadline) override {
        fake(process).deadline = deadline;
        events.push_back("wait " + fake(process).name());
    }
    void lockGranted(TolvadProtocol::Process& process) override { events.push_back("grant " + fake(process).name()); }
    void lockWaitTimedOut(TolvadProtocol::Process& process, const char* failure) override {
        fake(process).timeoutReply = failure;
        events.push_back("timeout " + fake(process).name());
    }

private:
    static FakeConnection& fake(const TolvadProtocol::Process& process) {
        return *reinterpret_cast<FakeConnection*>(const_cast<TolvadProtocol::Process*>(&process));
    }

    std::deque<FakeConnection> connections;  // stable addresses
    std::vector<std::string> events;
};

}  // namespace testsupport
