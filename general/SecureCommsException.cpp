// The exceptions of the TLS layer.
#include "general/SecureCommsException.h"

// Builds the TLS exceptions by handing their arguments to the base classes. Each cloneSelf copies
// the object as its own class, so a clone made through a TolvaException reference is not sliced
// and can still be caught by its exact type.
SecureCommsException::SecureCommsException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                                           const TolvaException* inner)
    : DomainException(sourceFile, sourceLine, definition, inner) {}

std::unique_ptr<TolvaException> SecureCommsException::cloneSelf() const {
    return std::make_unique<SecureCommsException>(*this);
}

BadPkcs11TokenPasswordException::BadPkcs11TokenPasswordException(const char* sourceFile, int sourceLine)
    : TolvaException(sourceFile, sourceLine, ArgsDef(nullptr, nullptr)) {}

std::unique_ptr<TolvaException> BadPkcs11TokenPasswordException::cloneSelf() const {
    return std::make_unique<BadPkcs11TokenPasswordException>(*this);
}
