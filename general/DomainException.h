#pragma once
// DomainException: the exception of domain errors. It adds nothing to
// TolvaException but its class, which it keeps when it is cloned as an inner
// exception and which its full form names.
#include "general/TolvaException.h"

class DomainException : public TolvaException {
public:
    DomainException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                    const TolvaException* inner = nullptr);

    std::unique_ptr<TolvaException> cloneSelf() const override;
};
