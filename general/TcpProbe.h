#pragma once
// Whether something accepts TCP connections at a host and port, asked with a
// bounded wait: a probe must not hang on a host that drops its packets.

// Resolves `host` (a dotted IPv4 address or a name; ipcAddr) and connects to
// the port, waiting at most timeoutMs milliseconds for the connection. True
// when it connected (the connection is closed at once); false when the host
// is unknown, the connection is refused or the time is up.
bool tcpPortAnswers(const char* host, unsigned short port, int timeoutMs);
