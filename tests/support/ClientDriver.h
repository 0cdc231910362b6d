#pragma once
// Many client connections driven from one thread: each is an actor with its
// own ServerClient that sends one request, waits for its reply and decides
// the next request from it. The driver polls every connection's socket and
// hands each reply to its actor, so a request that waits in the server (for
// a lock, a commit) holds up only its own actor.
//
// Header only, like ServerClient.h, for the system tests and the load client.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ServerClient.h"

namespace testsupport {

class ClientActor {
public:
    virtual ~ClientActor() = default;
    // Sends the first request; false when the actor has nothing to do.
    virtual bool start(ServerClient& client) = 0;
    // The reply to the last request; sends the next one and returns true, or
    // returns false when the actor is done.
    virtual bool onReply(ServerClient& client, PacketPtr reply) = 0;
    // The connection failed (`why`); the actor is done.
    virtual void onFailure(const std::string& why) { failure = why; }

    std::string failure;  // why the actor stopped early, empty when it did not
};

class ClientDriver {
public:
    // Adds an actor over a connected client; it starts at once.
    void add(std::unique_ptr<ServerClient> client, std::unique_ptr<ClientActor> actor) {
        Entry entry{std::move(client), std::move(actor), true};
        entry.active = entry.actor->start(*entry.client);
        entries.push_back(std::move(entry));
    }

    // Serves replies until every actor is done, or `limit` has passed; true
    // when every actor finished.
    bool run(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<pollfd> fds;
        std::vector<std::size_t> index;
        while (std::chrono::steady_clock::now() < end) {
            fds.clear();
            index.clear();
            bool buffered = false;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!entries[i].active) continue;
                fds.push_back({entries[i].client->descriptor(), POLLIN, 0});
                index.push_back(i);
                if (ipcHasBufferedInput(entries[i].client->ipc)) buffered = true;
            }
            if (fds.empty()) return true;
            if (::poll(fds.data(), fds.size(), buffered ? 0 : 100) < 0 && errno != EINTR) return false;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                Entry& entry = entries[index[k]];
                if (fds[k].revents == 0 && !ipcHasBufferedInput(entry.client->ipc)) continue;
                serve(entry);
            }
        }
        return false;
    }

    // The actors, for their results.
    std::size_t size() const { return entries.size(); }
    ClientActor& actor(std::size_t i) { return *entries[i].actor; }
    ServerClient& client(std::size_t i) { return *entries[i].client; }

private:
    struct Entry {
        std::unique_ptr<ServerClient> client;
        std::unique_ptr<ClientActor> actor;
        bool active = false;
    };

    static void serve(Entry& entry) {
        for (;;) {
            std::string why;
            PacketPtr reply = entry.client->tryReceive(0, &why);
            if (!reply) {
                if (!why.empty()) {
                    entry.actor->onFailure(why);
                    entry.active = false;
                }
                return;
            }
            if (!entry.actor->onReply(*entry.client, std::move(reply))) {
                entry.active = false;
                return;
            }
        }
    }

    std::vector<Entry> entries;
};

}  // namespace testsupport
