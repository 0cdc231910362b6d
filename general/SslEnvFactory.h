#pragma once
// The process's TLS configuration and its two environments: the server
// environment (only for a server's configuration) and the client
// environment. Secure sockets open their connections on one of them.
#include "general/SslConfiguration.h"
#include "general/SslEnvironment.h"

namespace SSL {

class SslEnvFactory {
public:
    // The process's one factory.
    static SslEnvFactory* getInstance();

    // Keeps the configuration (and owns it), deleting the one registered
    // before.
    static void registerConfiguration(SslConfiguration* configuration);
    // Null before registration.
    static SslConfiguration* getConfiguration();
    // The environments were started.
    static bool isInitialised();
    static SslEnvironment* getServerEnvironment();
    static SslEnvironment* getClientEnvironment();

    // Starts a new server environment when the configuration is a server's,
    // then a new client environment, and the factory is initialised. A failed
    // start throws and leaves the factory not initialised.
    static void startEnvironments();

    // Stops and deletes both environments and the configuration (for tests).
    static void reset();
    // Marks the factory initialised (or not) without starting an
    // environment, so that tests reach the callers' secure paths.
    static void setInitialisedForTests(bool initialised);
};

}  // namespace SSL
