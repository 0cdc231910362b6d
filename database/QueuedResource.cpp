/*
 * Implements the claim, wait and grant cycle of the lock on singly linked lists whose nodes it
 * owns; claimants are only compared and passed to callbacks. A claim either becomes a hold or is
 * appended to its kind's queue, and the release of the last hold moves waiters into the holder
 * fields. Each waiting count must change together with its queue, because the choice of whom to
 * grant reads only the counts.
 */
#include "database/QueuedResource.h"

#include <memory>

namespace TolvadProtocol {

namespace {

bool validKind(int kind) {
    return kind == ClaimExclusive || kind == ClaimShared;
}

bool contains(const QueuedItem* list, const void* claimant) {
    for (; list; list = list->next) {
        if (list->claimant == claimant) return true;
    }
    return false;
}

// Walks the links rather than the nodes, so an empty list needs no case of its own: the new node
// is written to whichever link is null.
void append(QueuedItem*& list, void* claimant) {
    QueuedItem** end = &list;
    while (*end) end = &(*end)->next;
    *end = new QueuedItem{claimant, nullptr};
}

// Unlinks and frees the claimant's first node; true when there was one.
bool removeFirst(QueuedItem*& list, const void* claimant) {
    for (QueuedItem** link = &list; *link; link = &(*link)->next) {
        if ((*link)->claimant == claimant) {
            std::unique_ptr<QueuedItem> gone(*link);
            *link = gone->next;
            return true;
        }
    }
    return false;
}

// Unlinks and frees every node of the claimant; the number removed.
int removeAll(QueuedItem*& list, const void* claimant) {
    int removed = 0;
    while (removeFirst(list, claimant)) ++removed;
    return removed;
}

void freeList(QueuedItem*& list) {
    while (list) {
        std::unique_ptr<QueuedItem> gone(list);
        list = gone->next;
    }
}

// Queues a claim unless the claimant already waits in that queue.
void enqueue(QueuedResource* resource, QueuedItem*& queue, int32_t& count, void* claimant) {
    if (contains(queue, claimant)) return;
    append(queue, claimant);
    ++count;
    // Called last, when queue and count already include the claim.
    if (resource->waitCallback) resource->waitCallback(claimant);
}

// Must run only when nobody holds the resource, since it overwrites the holder fields. With 2
// exclusive and 1 shared waiting, one exclusive claimant is granted; with 1 and 1, the shared
// queue is. With both queues empty the shared branch moves an empty list and calls nobody.
void grantWaiting(QueuedResource* resource) {
    // Strictly greater also means that the exclusive count is at least 1, so the queue has a head
    // to take.
    if (resource->exclusiveWaitingCount > resource->sharedWaitingCount) {
        std::unique_ptr<QueuedItem> head(resource->exclusiveWaiting);
        resource->exclusiveWaiting = head->next;
        --resource->exclusiveWaitingCount;
        resource->exclusiveHolder = head->claimant;
        if (resource->grantCallback) resource->grantCallback(head->claimant);
        return;
    }
    // The nodes themselves change lists, which keeps the queue order and allocates nothing. The
    // holder list is empty at this point, so no node is lost.
    resource->sharedHolders = resource->sharedWaiting;
    resource->sharedWaiting = nullptr;
    resource->sharedWaitingCount = 0;
    for (QueuedItem* holder = resource->sharedHolders; holder; holder = holder->next) {
        if (resource->grantCallback) resource->grantCallback(holder->claimant);
    }
}

}  // namespace

QueuedResource* CreateQueuedResource(QueuedResourceCallback waitCallback, QueuedResourceCallback grantCallback) {
    QueuedResource* resource = new QueuedResource;
    resource->waitCallback = waitCallback;
    resource->grantCallback = grantCallback;
    return resource;
}

int ClaimQueuedResource(QueuedResource* resource, void* claimant, int kind) {
    if (!resource || !claimant || !validKind(kind)) return 0;
    if (kind == ClaimShared) {
        if (resource->exclusiveHolder) {
            enqueue(resource, resource->sharedWaiting, resource->sharedWaitingCount, claimant);
            return 0;
        }
        // A claimant is listed once however often it claims, so a single release ends its shared
        // hold.
        if (!contains(resource->sharedHolders, claimant)) append(resource->sharedHolders, claimant);
        return 1;
    }
    if (resource->exclusiveHolder == claimant) return 1;
    if (!resource->exclusiveHolder && !resource->sharedHolders) {
        resource->exclusiveHolder = claimant;
        return 1;
    }
    // A claimant that has a shared hold queues here too; its own hold counts as one to wait for.
    enqueue(resource, resource->exclusiveWaiting, resource->exclusiveWaitingCount, claimant);
    return 0;
}

void ReleaseQueuedResource(QueuedResource* resource, void* claimant, int kind) {
    if (!resource || !claimant || !validKind(kind)) return;
    if (kind == ClaimShared) {
        removeFirst(resource->sharedHolders, claimant);
    } else if (resource->exclusiveHolder == claimant) {
        resource->exclusiveHolder = nullptr;
    }
    // Also reached when the claimant held nothing. That grants nothing new: on a free resource the
    // queues are already empty.
    if (QueuedResourceIsFree(resource)) grantWaiting(resource);
}

int WithdrawQueuedClaims(QueuedResource* resource, void* claimant) {
    if (!resource || !claimant) return 0;
    const int shared = removeAll(resource->sharedWaiting, claimant);
    const int exclusive = removeAll(resource->exclusiveWaiting, claimant);
    resource->sharedWaitingCount -= shared;
    resource->exclusiveWaitingCount -= exclusive;
    return shared + exclusive > 0 ? 1 : 0;
}

std::vector<void*> RemoveQueuedWaiters(QueuedResource* resource, int kind,
                                       const std::function<WaiterVerdict(void* claimant)>& judge) {
    std::vector<void*> removed;
    if (!resource || !validKind(kind)) return removed;
    // `link` is the pointer that leads to the current node, either the queue's head field or the
    // previous node's `next`, so removal is the same at the head and further on.
    QueuedItem** link = kind == ClaimShared ? &resource->sharedWaiting : &resource->exclusiveWaiting;
    int32_t& count = kind == ClaimShared ? resource->sharedWaitingCount : resource->exclusiveWaitingCount;
    while (*link) {
        const WaiterVerdict verdict = judge((*link)->claimant);
        if (verdict == WaiterVerdict::Stop) break;
        if (verdict == WaiterVerdict::Keep) {
            link = &(*link)->next;
            continue;
        }
        // `link` stays where it is and now leads to the successor, which is judged next. The node
        // is freed at the end of this round, after its claimant was copied out.
        std::unique_ptr<QueuedItem> gone(*link);
        *link = gone->next;
        --count;
        removed.push_back(gone->claimant);
    }
    return removed;
}

// Unlike the claim and release calls, this one needs a resource that is not null.
bool QueuedResourceIsFree(const QueuedResource* resource) {
    return !resource->exclusiveHolder && !resource->sharedHolders;
}

void DestroyQueuedResource(QueuedResource* resource) {
    if (!resource) return;
    // Only the nodes are freed; the claimants belong to the caller.
    freeList(resource->sharedHolders);
    freeList(resource->sharedWaiting);
    freeList(resource->exclusiveWaiting);
    delete resource;
}

}  // namespace TolvadProtocol
