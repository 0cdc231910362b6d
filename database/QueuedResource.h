#pragma once
// A small reader/writer lock with two first-come queues of waiting claimants.
// Claimants are opaque pointers compared by identity (the server uses its
// connection objects). A resource has either one exclusive holder or any
// number of shared holders, never both, and its queues are non-empty only
// while it has a holder.
//
// Granting rule: when the last holder goes, the exclusive queue's head alone
// is granted if more claimants wait for an exclusive hold than for a shared
// one; otherwise (equal counts included) the whole shared queue is granted at
// once, in queue order. A shared claim is granted at once while nobody holds
// the resource exclusively, even when exclusive claims wait.
//
// Single-threaded: nothing here is locked.
#include <cstdint>
#include <functional>
#include <vector>

namespace TolvadProtocol {

// Claim kinds.
constexpr int ClaimExclusive = 1;
constexpr int ClaimShared = 2;

// One node of a holder list or a waiting queue.
struct QueuedItem {
    void* claimant = nullptr;
    QueuedItem* next = nullptr;
};

// Called with a claimant: when its claim is queued (wait), when a queued
// claim of it is granted (grant).
using QueuedResourceCallback = void (*)(void* claimant);

struct QueuedResource {
    QueuedItem* sharedHolders = nullptr;  // in the order they got the hold
    void* exclusiveHolder = nullptr;
    QueuedItem* sharedWaiting = nullptr;     // first come, first in line
    QueuedItem* exclusiveWaiting = nullptr;  // first come, first in line
    int32_t sharedWaitingCount = 0;
    int32_t exclusiveWaitingCount = 0;
    QueuedResourceCallback waitCallback = nullptr;
    QueuedResourceCallback grantCallback = nullptr;
};

// A new resource with no holders, empty queues and the two callbacks (either
// may be null). Released with DestroyQueuedResource.
QueuedResource* CreateQueuedResource(QueuedResourceCallback waitCallback, QueuedResourceCallback grantCallback);

// 1 when the claimant holds the resource after the call, 0 when it waits. A
// claim that already waits in its queue stays there unchanged (no callback,
// not counted twice). A null argument or a kind other than 1 or 2 changes
// nothing and gives 0.
int ClaimQueuedResource(QueuedResource* resource, void* claimant, int kind);

// Gives up the claimant's hold of that kind (its first node among the shared
// holders for kind 2; the exclusive hold when it is the holder for kind 1),
// then grants waiting claims by the rule above once no holder remains. Null
// arguments or another kind change nothing.
void ReleaseQueuedResource(QueuedResource* resource, void* claimant, int kind);

// Takes every queued claim of the claimant out of both queues, without a
// callback and without granting anything; its holds stay. 1 when a claim was
// withdrawn, else 0.
int WithdrawQueuedClaims(QueuedResource* resource, void* claimant);

// What the walk of a waiting queue does with one waiter.
enum class WaiterVerdict {
    Stop,    // ends the walk of this queue here
    Keep,    // leaves the waiter and goes on
    Remove,  // takes the waiter out and goes on
};
// Walks the queue of that kind from its head, asking `judge` about each
// waiter; the waiters it removes are unlinked (the queue's count drops, no
// callback, nothing granted) and returned in queue order.
std::vector<void*> RemoveQueuedWaiters(QueuedResource* resource, int kind,
                                       const std::function<WaiterVerdict(void* claimant)>& judge);

// True when the resource has neither an exclusive holder nor shared holders.
bool QueuedResourceIsFree(const QueuedResource* resource);

// Frees the holder list, both queues and the resource; null is accepted.
void DestroyQueuedResource(QueuedResource* resource);

}  // namespace TolvadProtocol
