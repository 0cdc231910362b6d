#pragma once
// The reconnect window: how long a connection whose stream broke waits for
// its client to reconnect.
//
// Until the server options store exists this is the setting "RECTIMEOUT"
// (environment, product-prefixed name first) when it is a whole number,
// else 60 seconds.
namespace TolvadProtocol {

constexpr int DefaultReconnectTimeout = 60;

// The reconnect window in seconds.
int getConnectionTimeout();

}  // namespace TolvadProtocol
