// The exception of the TLS layer.
#include "general/SecureCommsException.h"

SecureCommsException::SecureCommsException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                                           const TolvaException* inner)
    : DomainException(sourceFile, sourceLine, definition, inner) {}

std::unique_ptr<TolvaException> SecureCommsException::cloneSelf() const {
    return std::make_unique<SecureCommsException>(*this);
}
