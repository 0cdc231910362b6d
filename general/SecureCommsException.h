#pragma once
// SecureCommsException: the exception of the TLS layer (configuration,
// environments, secure sockets, certificates). It adds nothing to
// DomainException but its class, which it keeps when cloned as an inner
// exception.
#include "general/DomainException.h"

class SecureCommsException : public DomainException {
public:
    SecureCommsException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                         const TolvaException* inner = nullptr);

    std::unique_ptr<TolvaException> cloneSelf() const override;
};
