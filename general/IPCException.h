#pragma once
// IPCException: a failed step of setting up a connection endpoint. Its
// template is the failing step's text ("bind() failed"); without an inner
// exception it records the system error number current at construction, so
// that its brief form reads "bind() failed; Address already in use". The
// endpoint's set-up functions throw and catch it themselves and return its
// text.
#include "general/TolvaException.h"

class IPCException : public TolvaException {
public:
    IPCException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                 const TolvaException* inner = nullptr);

    std::unique_ptr<TolvaException> cloneSelf() const override;

private:
    IPCException(int errorAtThrow, const char* sourceFile, int sourceLine, const ArgsDef& definition,
                 const TolvaException* inner);
};
