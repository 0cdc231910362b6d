#pragma once
// SSL::SslEnvFactory, the holder of the process's TLS environments: the
// server environment and the client environment that secure sockets open
// their connections on.
//
// Starting environments is not built yet: the factory reports itself not
// initialised and holds no environment, so every connection stays plain.
namespace SSL {

class SslEnvironment;

class SslEnvFactory {
public:
    // The process's one factory.
    static SslEnvFactory* getInstance();

    // True once the environments have been started.
    static bool isInitialised();
    // The started environments; null while none is started.
    static SslEnvironment* getServerEnvironment();
    static SslEnvironment* getClientEnvironment();

    // Marks the factory initialised (or not) without starting an
    // environment, so that tests reach the callers' secure paths.
    static void setInitialisedForTests(bool initialised);

private:
    SslEnvFactory() = default;
};

}  // namespace SSL
