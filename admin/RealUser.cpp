// The switch to the real user and back.
#include "admin/RealUser.h"

#include <unistd.h>

#include <cerrno>

#include "general/Logger.h"

namespace {

// The value -1 means no ids have been recorded yet.
uid_t savedEffective = static_cast<uid_t>(-1);
uid_t savedReal = static_cast<uid_t>(-1);

}  // namespace

int sys_unix_do_pushuser() {
    // Only the first call records the ids; after a switch, geteuid() would already return the real
    // user.
    if (savedEffective == static_cast<uid_t>(-1)) {
        savedEffective = geteuid();
        savedReal = getuid();
    }
    return seteuid(savedReal);
}

RealUserScope::RealUserScope(unsigned asUser) {
    if (!asUser) return;
    if (sys_unix_do_pushuser() == 0)
        switched_ = true;
    else
        failed_ = true;
}

RealUserScope::~RealUserScope() {
    // A scope that never switched, or failed to, has nothing to undo.
    if (!switched_) return;
    // seteuid() and the logging may change errno, which code after the scope may still need.
    const int saved = errno;
    if (seteuid(savedEffective) != 0)
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "Cannot return to the effective user %d",
                                           static_cast<int>(savedEffective));
    errno = saved;
}

// Yields -1 until the first switch is attempted.
uid_t savedEffectiveUser() { return savedEffective; }
uid_t savedRealUser() { return savedReal; }
