#pragma once
// The exceptions of the TLS layer. SecureCommsException carries every failure
// of the TLS configuration, of a secure connection's set-up and of its
// handshake; it adds nothing to DomainException but its class, which it keeps
// when cloned as an inner exception. BadPkcs11TokenPasswordException says
// that a PKCS#11 token refused its password and has no text of its own.
#include "general/DomainException.h"

class SecureCommsException : public DomainException {
public:
    SecureCommsException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                         const TolvaException* inner = nullptr);

    std::unique_ptr<TolvaException> cloneSelf() const override;
};

class BadPkcs11TokenPasswordException : public TolvaException {
public:
    BadPkcs11TokenPasswordException(const char* sourceFile, int sourceLine);

    std::unique_ptr<TolvaException> cloneSelf() const override;
};
