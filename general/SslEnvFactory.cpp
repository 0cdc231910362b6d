// The TLS environments of the process: none is started yet.
#include "general/SslEnvFactory.h"

namespace SSL {

namespace {
bool initialisationState = false;
}  // namespace

SslEnvFactory* SslEnvFactory::getInstance() {
    static SslEnvFactory factory;
    return &factory;
}

bool SslEnvFactory::isInitialised() { return initialisationState; }

SslEnvironment* SslEnvFactory::getServerEnvironment() { return nullptr; }

SslEnvironment* SslEnvFactory::getClientEnvironment() { return nullptr; }

void SslEnvFactory::setInitialisedForTests(bool initialised) { initialisationState = initialised; }

}  // namespace SSL
