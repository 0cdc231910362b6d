#pragma once
// Running a file operation as the real user: the administration client may
// be installed with an effective user other than the user who runs it, and
// the files it makes on that user's behalf (its log, copies) belong to that
// user. The two ids are saved at the first switch and kept for the process.
#include <sys/types.h>

// Sets the effective user id to the real one, saving both ids on the first
// call; 0, or -1 with errno when the system refused.
int sys_unix_do_pushuser();

// Switches to the real user for a scope when `asUser` is set, and back to
// the saved effective user at its end, whatever the operation gave.
class RealUserScope {
public:
    explicit RealUserScope(unsigned asUser);
    ~RealUserScope();
    RealUserScope(const RealUserScope&) = delete;
    RealUserScope& operator=(const RealUserScope&) = delete;

    // The switch was asked for and refused (errno tells why): the operation
    // must not run, since it would run as the effective user.
    bool failed() const { return failed_; }

private:
    bool switched_ = false;
    bool failed_ = false;
};

// The saved ids, -1 before the first switch. For tests.
uid_t savedEffectiveUser();
uid_t savedRealUser();
