// Extreme numbers in packet headers and request arguments, sent to the real
// loop: each case ends at most its own connection (under the sanitizers of
// the check build, any overflow ends the test program), and another
// connection is answered after it.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

#include "database/Packet.h"
#include "server/MainLoop.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "tests/server/LoopHarness.h"
#include "tests/server/LoopOverDataDirectory.h"

namespace {

using namespace looptest;

// Sends requests with 32-bit limits, over-wide integers and negative lengths to an in-process loop
// and checks that a second connection still gets its answers. The helpers request and raw build
// closures that the case table stores. The test runs each closure on a fresh client, turns the
// loop until that client has a packet or is closed, then expects a reply on the bystander. What
// the fresh client is answered is not compared with anything. The bystander connects before the
// first case and is kept to the end, so damage left by one case shows at the next check.
const std::string Min = std::to_string(INT32_MIN);
const std::string Max = std::to_string(INT32_MAX);

class HostileNumbers : public LoopOverDataDirectory {
protected:
    // A client that has connected ("A"/"A") and holds its id.
    std::unique_ptr<LoopClient> connected() {
        auto client = harness->connect();
        client->sendRequest('A', 'A', 4, [](dbp_packet* p) {
            dbp_addStringArg(p, "alice");
            dbp_addStringArg(p, "desk");
            dbp_addIntegerArg(p, 10);
            dbp_addIntegerArg(p, 7);
        });
        PacketPtr reply = harness->receive(*client);
        EXPECT_TRUE(reply && reply->packetType == 'S');
        int id = -1;
        // Argument 0 of the reply is the id. Without a reply it stays -1, the value a new
        // LoopClient starts with.
        if (reply) dbp_getIntegerArg(reply.get(), 0, &id);
        // wireBytes stamps this into the header, so a request sent before this line would still
        // carry -1.
        client->connId = id;
        return client;
    }

    // The bystander's "F"/"E" is answered.
    void expectServing(LoopClient& bystander) {
        bystander.sendRequest('F', 'E', 2, [](dbp_packet* p) {
            dbp_addStringArg(p, "/");
            dbp_addIntegerArg(p, 1);
        });
        PacketPtr reply = harness->receive(bystander);
        // ASSERT leaves just this helper, in time to keep the next line from reading through a
        // null reply; the test's loop goes on with the next case.
        ASSERT_TRUE(reply) << "the other connection is not served";
        EXPECT_EQ(reply->packetType, 'S');
        EXPECT_EQ(shutdownserver, 0);
    }
};

// A request of a connected client whose integer arguments follow the
// string ones.
std::function<void(LoopClient&)> request(char packetClass, char packetType, std::vector<std::string> strings,
                                         std::vector<int32_t> integers) {
    // Copies the strings and integers, because the closure is stored in the table and run after
    // this call's parameters are gone. The inner lambda can hold references, since sendRequest
    // runs it before returning.
    return [=](LoopClient& client) {
        // The declared count must match what the lambda adds, or wireBytes reports a packet that
        // cannot be sent: the reconnect case has 2 strings and 5 integers, so 7.
        client.sendRequest(packetClass, packetType, static_cast<unsigned>(strings.size() + integers.size()),
                           [&](dbp_packet* p) {
                               for (const std::string& text : strings) dbp_addStringArg(p, text.c_str());
                               for (int32_t value : integers) dbp_addIntegerArg(p, value);
                           });
    };
}

// Raw bytes, sent as they are.
std::function<void(LoopClient&)> raw(const std::string& bytes) {
    // Skips wireBytes, so the client's seq does not advance and its id is not filled in; the text
    // has to supply the header itself.
    return [=](LoopClient& client) { client.sendBytes(bytes); };
}

TEST_F(HostileNumbers, NoneStopsTheServerOrHoldsUpAnotherConnection) {
    struct Case {
        const char* name;
        // True gives the case a client with an id from the server; false leaves it accepted by the
        // loop but still at id -1.
        bool connectFirst;
        std::function<void(LoopClient&)> send;
    };
    // In the handwritten packets the header's last number is the argument count: the
    // highest-numbered request says 2 and sends S1,/ and I1, while the header of highest words
    // promises 2147483647 arguments and sends none.
    const Case cases[] = {
        {"time stamp far below the clock", false, raw("P-1,0,0,AD00," + Min + ",0,0\n")},
        {"time stamp far above the clock", false, raw("P-1,0,0,AD00," + Max + "," + Min + ",0\n")},
        {"every header word at its lowest", false,
         raw("P" + Min + "," + Min + "," + Min + ",AA00," + Min + "," + Min + ",0\n")},
        {"every header word at its highest", false,
         raw("P" + Max + "," + Max + "," + Max + ",AA00," + Max + "," + Max + "," + Max + "\n")},
        {"connect with extreme versions", false, request('A', 'A', {"alice", "desk"}, {INT32_MIN, INT32_MAX})},
        {"challenge connect with extreme interop flag", false,
         request('A', 'c', {"alice", "desk"}, {INT32_MAX, INT32_MIN})},
        {"reconnect to extreme numbers", false,
         request('A', 'R', {"alice", "desk"}, {10, 7, INT32_MAX, INT32_MIN, INT32_MAX})},
        {"request acknowledging the lowest number", true,
         [](LoopClient& c) {
             // Set before the request is built, because wireBytes copies ack into the header.
             c.ack = INT32_MIN;
             request('F', 'E', {"/"}, {1})(c);
         }},
        {"request numbered the highest", true,
         [](LoopClient& c) { c.sendBytes("P" + std::to_string(c.connId) + "," + Max + ",1,FE00,0,0,2\nS1,/\nI1\n"); }},
        {"open with the most levels", true, request('F', 'O', {"/proj/a.dt", "w"}, {INT32_MAX, 1})},
        {"open with the fewest levels", true, request('F', 'O', {"/proj/a.dt", "w"}, {INT32_MIN, 1})},
        {"open with extreme policies", true, request('F', 'O', {"/proj/a.dt", "r"}, {0, INT32_MAX})},
        {"open with the lowest policy", true, request('F', 'O', {"/proj/a.dt", "r"}, {0, INT32_MIN})},
        {"stream with extreme numbers", true, request('F', 'S', {"/proj/a.dt", "r"}, {INT32_MAX, INT32_MIN})},
        {"read of extreme handles", true, request('F', 'R', {}, {INT32_MIN})},
        {"close of extreme handles", true,
         [](LoopClient& c) {
             // Built by hand because request() adds strings and integers but no data argument.
             c.sendRequest('F', 'C', 2, [](dbp_packet* p) {
                 dbp_addIntegerArg(p, INT32_MAX);
                 dbp_addDataArg(p, 0, nullptr, 0);
             });
         }},
        {"lock with an extreme mode", true, request('F', 'L', {"/proj/lock"}, {INT32_MIN})},
        {"single-file operation with an extreme flag", true, request('F', 'D', {"/proj/a.dt"}, {INT32_MAX})},
        {"cache commit with extreme flags", true, request('C', 'C', {}, {INT32_MIN})},
        {"cache abandon with extreme flags", true, request('C', 'A', {}, {INT32_MAX})},
        {"an integer wider than 32 bits", true, raw("P1,1,1,FR00,0,0,1\nI99999999999999999999\n")},
        {"a data argument of negative length", true, raw("P1,1,1,FC00,0,0,2\nI1\nD-5\n")},
        {"a string of negative length", true, raw("P1,1,1,FE00,0,0,2\nS-2147483648,\nI1\n")},
    };
    auto bystander = connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives to the end of this pass, so unless the server closed it, its connection is still
        // open while the bystander is served.
        auto client = c.connectFirst ? connected() : harness->connect();
        c.send(*client);
        // Whatever the answer, the loop turns on.
        harness->runUntil([&] { return client->tryReceive() != nullptr || client->serverClosed(); }, 200);
        // Reached also when 200 turns pass with neither packet nor close, as the result of the
        // wait is dropped: silence toward the case's client is accepted.
        expectServing(*bystander);
    }
}

}  // namespace
