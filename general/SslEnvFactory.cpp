// The process's TLS configuration and environments.
#include "general/SslEnvFactory.h"

#include "general/Assertions.h"
#include "general/Logger.h"

#include <memory>

namespace SSL {

namespace {

// The factory's state, in one place.
struct FactoryState {
    std::unique_ptr<SslConfiguration> configObject;
    std::unique_ptr<SslEnvironment> serverEnvironment;
    std::unique_ptr<SslEnvironment> clientEnvironment;
    bool initialisationState = false;
};

// Never destroyed: the environments live until the process ends, and closing
// them from a static destructor could run after the TLS library's own
// clean-up at exit.
FactoryState& state() {
    static FactoryState* const theState = new FactoryState;
    return *theState;
}

// A new environment of the kind, kept in `slot` before it is started, so
// that a failed start leaves it stored (and not started).
void startNew(std::unique_ptr<SslEnvironment>& slot, bool isServer) {
    slot.reset();
    slot = std::make_unique<SslEnvironment>(isServer);
    slot->startEnvironment(state().configObject.get());
}

}  // namespace

SslEnvFactory* SslEnvFactory::getInstance() {
    static SslEnvFactory instance;
    return &instance;
}

void SslEnvFactory::registerConfiguration(SslConfiguration* configuration) {
    state().configObject.reset(configuration);
}

SslConfiguration* SslEnvFactory::getConfiguration() { return state().configObject.get(); }
bool SslEnvFactory::isInitialised() { return state().initialisationState; }
SslEnvironment* SslEnvFactory::getServerEnvironment() { return state().serverEnvironment.get(); }
SslEnvironment* SslEnvFactory::getClientEnvironment() { return state().clientEnvironment.get(); }

void SslEnvFactory::startEnvironments() {
    FactoryState& current = state();
    if (!current.configObject) {
        zek_assert_fn("SSL configuration must be registered before starting environments.", __FILE__, __LINE__);
        return;
    }
    current.initialisationState = false;
    if (current.configObject->isServer()) startNew(current.serverEnvironment, true);
    startNew(current.clientEnvironment, false);
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "Initialised in secure mode.");
    current.initialisationState = true;
}

void SslEnvFactory::reset() {
    FactoryState& current = state();
    for (auto* environment : {&current.serverEnvironment, &current.clientEnvironment}) {
        if (*environment) (*environment)->stopEnvironment();
        environment->reset();
    }
    current.configObject.reset();
    current.initialisationState = false;
}

void SslEnvFactory::setInitialisedForTests(bool initialised) { state().initialisationState = initialised; }

}  // namespace SSL
