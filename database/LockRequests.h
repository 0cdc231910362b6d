#pragma once
// Lock requests: clients ask to be told when a lockable tree item becomes
// free, and the housekeeping sends the lock-available messages that releases
// made possible.
//
// Only declared here so far: no lock request is registered yet, so nothing
// ever becomes available and sending has nothing to send.
namespace TolvadProtocol {

// The key of a lockable tree item.
class LockIndex {
public:
    // Sends the lock-available messages collected since the last run, in
    // index order, and empties the list; the failure text of the send at
    // which it stopped (the list then stays for the next run), or null.
    static const char* sendAllLockAvailableMessages();
};

}  // namespace TolvadProtocol
