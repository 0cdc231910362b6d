// The exception of the connection endpoint's set-up.
#include "general/IPCException.h"

#include <cerrno>

// errno is read before the base is built, which may allocate.
IPCException::IPCException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                           const TolvaException* inner)
    : IPCException(errno, sourceFile, sourceLine, definition, inner) {}

IPCException::IPCException(int errorAtThrow, const char* sourceFile, int sourceLine, const ArgsDef& definition,
                           const TolvaException* inner)
    : TolvaException(sourceFile, sourceLine, definition, inner) {
    if (!inner) setSystemErrorNumber(errorAtThrow);
}

std::unique_ptr<TolvaException> IPCException::cloneSelf() const { return std::make_unique<IPCException>(*this); }
