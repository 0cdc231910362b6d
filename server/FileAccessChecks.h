#pragma once
// The security monitor's checks that the file requests make, behind one
// interface. The server asks the monitor (security/ServerSecurityManager.h);
// tests put answers of their own in, such as the pending answer that the
// build without a broker never gives.
//
// Each check has the monitor's three outcomes: true goes on; false with
// `failure` set is a denial (the request ends its connection with it);
// false with `failure` left null is pending: the connection is left in
// PROC_WAIT_OUTPUT with pending kind PendingAccessCheck, and the request runs
// again later. A pending check changes only the state and the pending kind:
// the other pending words stay as they were.
#include <string>

#include "database/CachePolicy.h"

namespace relationaldb {
class Command;
}

namespace TolvadProtocol {

class Process;
struct dbp_packet;

class FileAccessChecks {
public:
    virtual ~FileAccessChecks() = default;

    // Before a file is opened (or streamed); "w" is checked as a change,
    // every other mode as a read.
    virtual bool checkFileOpenRequest(Process* connection, const std::string& path, const std::string& mode,
                                      cachePolicy policy, const char*& failure);
    // After the open check: may put the name of a backup copy (a new
    // reference, the old one released) and its policy in place of the
    // request's name and policy. Not a check: nothing is refused here.
    virtual void updatePathWithBackupFilename(Process* connection, const std::string& mode, int& policy,
                                              char*& path);
    // Before a lock is taken on a database file.
    virtual bool checkFileLockRequest(Process* connection, const std::string& name, const char*& failure);
    // Before a relational command runs.
    virtual bool verifyCommand(Process* connection, relationaldb::Command* command, const char*& failure);
    // After a file was closed: the module-index check, then the user-file
    // check.
    virtual bool checkModifyFinalize(Process* connection, int handle, const char*& failure);
};

// The open check of a file a request other than an open reads or changes
// (copy, rename, delete, link), with the mode "r" or "w" and no cache: true
// goes on; false when the request is done with, `result` its outcome: a
// denial was answered with the fatal reply that ends the connection, or the
// request waits for the security service (parked, nothing sent).
bool fileRequestAllowed(dbp_packet* request, Process* connection, const std::string& name, const char* mode,
                        const char*& result);

// The checks in use: the monitor's unless a test put others in.
FileAccessChecks& fileAccessChecks();
// Puts other checks in (not owned); null puts the monitor's back.
void setFileAccessChecks(FileAccessChecks* checks);

}  // namespace TolvadProtocol
