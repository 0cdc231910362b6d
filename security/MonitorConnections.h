#pragma once
// What the security monitor needs of a client connection. Connections are
// the server's objects (TolvadProtocol::Process); the monitor holds them as
// opaque pointers and reaches their members through these hooks, which the
// server registers at start-up (tests register their own). A null
// connection reads as an unknown, non-interop one whose state is not kept.
//
// Everything here runs on the server's one thread.
#include <cstdint>
#include <string>

namespace TolvadProtocol {
class Process;
}

namespace ServerSecurity {

class MonitorConnections {
public:
    virtual ~MonitorConnections() = default;

    virtual int32_t connectionId(const TolvadProtocol::Process& process) = 0;
    // Declared interop mode 1 when it connected.
    virtual bool isInteropClient(const TolvadProtocol::Process& process) = 0;
    // The host and user names the client gave when it connected (empty when
    // unknown).
    virtual std::string hostName(const TolvadProtocol::Process& process) = 0;
    virtual std::string userName(const TolvadProtocol::Process& process) = 0;
    // Parks the connection for the security service (waiting: PROC_WAIT_OUTPUT
    // with pending kind 6) or sets it running with no pending operation.
    virtual void setWaitingForMonitor(TolvadProtocol::Process& process, bool waiting) = 0;
    virtual bool isWaitingForMonitor(const TolvadProtocol::Process& process) = 0;
    // The DN of the client certificate of a TLS connection; false when the
    // connection has no TLS socket.
    virtual bool certificateDn(const TolvadProtocol::Process& process, std::string& dn) = 0;
    // A guarded write holds one more use of the file's exclusive write lock
    // (`name` is the data-directory-relative lock name) from its open to its
    // decision. addWriteLock takes it only while the connection holds the
    // lock already, so it never waits: false when it does not. removeWriteLock
    // gives one use back, unlocking on the last: null, or the lock list's
    // failure text.
    virtual bool addWriteLock(TolvadProtocol::Process& process, const std::string& name) = 0;
    virtual const char* removeWriteLock(TolvadProtocol::Process& process, const std::string& name) = 0;
};

// Registers the hooks (not owned). Null removes them.
void setMonitorConnections(MonitorConnections* hooks);
// The registered hooks, or null.
MonitorConnections* monitorConnections();

}  // namespace ServerSecurity
