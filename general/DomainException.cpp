// The exception of domain errors.
#include "general/DomainException.h"

DomainException::DomainException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                                 const TolvaException* inner)
    : TolvaException(sourceFile, sourceLine, definition, inner) {}

std::unique_ptr<TolvaException> DomainException::cloneSelf() const {
    // Copies through the concrete class, so the clone keeps its dynamic type; copying as
    // TolvaException would slice it to the base.
    return std::make_unique<DomainException>(*this);
}
