// Locked numbers per second, run by hand: for each number of connections N
// it drives N connections from one thread, each sending its next request as
// soon as the last was answered, for some seconds per loop:
//   query   - a tree-lock query ("D"/"Q") on an item without locks: the
//             baseline, a request that reads a file and writes nothing;
//   own     - "D"/"L" advancing a counter of the connection's own;
//   shared  - "D"/"L" advancing one counter that every connection shares.
// Every number is written and committed with its new copy and folder
// flushed to disk before it is told. For each loop it prints requests per
// second, the 50th and 99th percentile latencies and the ratio against the
// baseline of the same N.
//
//   bench_LockedNumberLoad [--tolvad PATH] [--connections 1,50] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/LoadFigures.h"
#include "tests/support/ClientDriver.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ClientActor;
using testsupport::ClientDriver;
using testsupport::ServerClient;
using TolvadProtocol::dbp_packet;
using TolvadProtocol::PacketPtr;

using Sender = std::function<const char*(ServerClient&, int client)>;

struct Measures {
    std::vector<double> latenciesMs;
    std::size_t requests = 0;
    std::size_t failures = 0;
};

const char* sendQuery(ServerClient& client, int) {
    return client.sendRequest('D', 'Q', 3, [](dbp_packet* packet) {
        TolvadProtocol::dbp_addStringArg(packet, "/proj/item/treedatalock.dt");
        TolvadProtocol::dbp_addStringArg(packet, "");
        TolvadProtocol::dbp_addStringArg(packet, "");
    });
}

const char* sendNumber(ServerClient& client, const std::string& path, int step) {
    return client.sendRequest('D', 'L', 8, [&](dbp_packet* packet) {
        TolvadProtocol::dbp_addStringArg(packet, path.c_str());
        TolvadProtocol::dbp_addIntegerArg(packet, 1);
        TolvadProtocol::dbp_addIntegerArg(packet, step);
        for (const char* text : {"Number", "", "Module", "Counter", "absno.dt"}) {
            TolvadProtocol::dbp_addStringArg(packet, text);
        }
    });
}

std::string ownCounter(int client) { return "/proj/c" + std::to_string(client) + "."; }

class RequestActor : public ClientActor {
public:
    RequestActor(int number, Sender send, Clock::time_point until, Measures& measures)
        : number(number), send(std::move(send)), until(until), measures(measures) {}
    bool start(ServerClient& client) override { return next(client); }
    bool onReply(ServerClient& client, PacketPtr reply) override {
        if (reply->packetType != 'S') ++measures.failures;
        measures.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ++measures.requests;
        return Clock::now() < until && next(client);
    }

private:
    bool next(ServerClient& client) {
        sent = Clock::now();
        return send(client, number) == nullptr;
    }
    int number;
    Sender send;
    Clock::time_point until;
    Measures& measures;
    Clock::time_point sent;
};

double run(const char* name, int port, int clients, int seconds, const Sender& send, double baseline) {
    auto connections = bench::connectAll(port, clients);
    Measures measures;
    const auto begin = Clock::now();
    const auto until = begin + std::chrono::seconds(seconds);
    ClientDriver driver;
    int number = 0;
    for (auto& client : connections) {
        driver.add(std::move(client), std::make_unique<RequestActor>(number++, send, until, measures));
    }
    driver.run(std::chrono::seconds(seconds + 30));
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const double rate = measures.requests / elapsed;
    const double p50 = bench::percentile(measures.latenciesMs, 0.50);
    const double p99 = bench::percentile(measures.latenciesMs, 0.99);
    std::printf("%-7s N=%-3d requests/s %9.1f  p50 %8.3f ms  p99 %8.3f ms  failures %zu", name, clients, rate, p50,
                p99, measures.failures);
    if (baseline > 0) std::printf("  x baseline %.4f", rate / baseline);
    std::printf("\n");
    return rate;
}

// Creates the counters the loops advance; false when one could not be made.
bool createCounters(int port, int count) {
    auto clients = bench::connectAll(port, 1);
    if (clients.empty()) return false;
    for (int i = 0; i <= count; ++i) {
        if (sendNumber(*clients[0], i < count ? ownCounter(i) : "/proj/shared.", -1)) return false;
        PacketPtr reply = clients[0]->receive();
        if (!reply || reply->packetType != 'S') return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bench::LoadOptions options{bench::tolvadNextTo(argv[0]), {1, 50}, 5};
    if (!bench::readLoadOptions(argc, argv, "--connections", options)) return 2;
    const std::string& tolvad = options.tolvad;
    const std::vector<int>& connections = options.counts;
    const int seconds = options.seconds;
    bench::raiseOpenFileLimit();
    systemtest::TolvadServer server(tolvad);
    std::filesystem::create_directories(server.dataDir() + "/proj/item");
    server.startServing();
    int most = 0;
    for (int n : connections) most = std::max(most, n);
    if (!createCounters(server.port, most)) {
        std::fprintf(stderr, "the counters could not be made\n");
        return 1;
    }
    std::printf("tolvad %s on port %d\n", tolvad.c_str(), server.port);
    for (int n : connections) {
        const double baseline = run("query", server.port, n, seconds, sendQuery, 0);
        run("own", server.port, n, seconds,
            [](ServerClient& client, int number) { return sendNumber(client, ownCounter(number), 1); }, baseline);
        run("shared", server.port, n, seconds,
            [](ServerClient& client, int) { return sendNumber(client, "/proj/shared.", 1); }, baseline);
    }
    std::printf("tolvad peak resident memory: %ld KiB\n", server.peakMemoryKiB());
    return 0;
}
