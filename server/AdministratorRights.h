#pragma once
// Who administers the server. A connection is an administrator connection
// when it has authorised ("M"/"A", state 1) while an administrator password
// is in force; with no password in force, when its peer is on the loopback
// network (127.0.0.0/8), so that without a password the server's own
// machine alone manages it. The management requests and the option
// requests that switch security or move the server's peers ask this.
#include <cstdint>

namespace TolvadProtocol {

class Process;

// Process::adminState.
constexpr int32_t AdminNotTried = 0;
constexpr int32_t AdminAuthorised = 1;
constexpr int32_t AdminRefused = 2;

// The connection's peer address is on the loopback network.
bool fromLoopback(const Process* connection);

bool isAdministrator(const Process* connection);

}  // namespace TolvadProtocol
