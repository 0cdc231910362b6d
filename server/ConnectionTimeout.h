#pragma once
// The reconnect window: how long a connection whose stream broke waits for
// its client to reconnect.
namespace TolvadProtocol {

constexpr int DefaultReconnectTimeout = 60;

// Seconds of the window when no option gives one: the setting "RECTIMEOUT".
// DefaultReconnectTimeout until readReconnectTimeoutSetting runs.
extern int reconnectTimeoutDefault;

// Start-up: a missing setting "RECTIMEOUT" sets reconnectTimeoutDefault to
// DefaultReconnectTimeout; one that is not a whole number leaves it as it
// is.
void readReconnectTimeoutSetting();

// The reconnect window in seconds: the stored option "connectionTimeout" (in
// minutes) when its text begins with a digit, its leading whole number times
// 60; else reconnectTimeoutDefault.
int getConnectionTimeout();

}  // namespace TolvadProtocol
