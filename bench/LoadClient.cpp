// A load client of tolvad, run by hand: for each number of connections N it
// opens N connections, each connecting with the challenge and answering it,
// and then drives them all from one thread through two loops:
//   light  - a single-file test ("F"/"E", does the file exist) over and over;
//   read   - a whole-file read of a 1 MiB file in blocks ("F"/"O" then "F"/"R"
//            to the short block), over and over.
// For each loop it prints requests per second, MiB per second and the 50th
// and 99th percentile of the request latencies.
//
//   bench_LoadClient [--tolvad PATH] [--port P] [--connections 1,50,1000]
//                    [--seconds S]
//
// Without --port it starts the tolvad next to itself (or PATH) on a free
// loopback port with a temporary data directory, and stops it at the end.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/LoadFigures.h"
#include "tests/support/ClientDriver.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using bench::connectAll;
using bench::parseList;
using bench::percentile;
using Clock = std::chrono::steady_clock;
using testsupport::ClientActor;
using testsupport::ClientDriver;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;

const char* const SmallFile = "/bench/small.dt";
const char* const LargeFile = "/bench/large.dt";
constexpr std::size_t LargeFileSize = 1024 * 1024;

struct Options {
    std::string tolvad;
    int port = 0;
    std::vector<int> connections{1, 50, 1000};
    int seconds = 5;
};

// What one loop of every actor measured.
struct Measures {
    std::vector<double> latenciesMs;
    std::size_t requests = 0;
    std::size_t bytes = 0;
    std::size_t failures = 0;
};

// One connection running one loop until the deadline.
class LoopActor : public ClientActor {
public:
    LoopActor(bool readLarge, Clock::time_point until, Measures& measures)
        : readLarge(readLarge), until(until), measures(measures) {}

    bool start(ServerClient& client) override { return next(client); }

    bool onReply(ServerClient& client, PacketPtr reply) override {
        measures.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ++measures.requests;
        if (reply->packetType != 'S') {
            ++measures.failures;
            opened = false;
            return next(client);
        }
        if (!readLarge) return next(client);
        const std::string block = testsupport::dataArgument(reply.get(), opened ? 0 : 1);
        if (!opened) handle = testsupport::integerArgument(reply.get(), 0);
        measures.bytes += block.size();
        if (block.size() == static_cast<std::size_t>(ServerClient::BlockSize)) {
            opened = true;
            return send(client, 'F', 'R', 1, ServerClient::integerArguments(handle));
        }
        opened = false;
        return next(client);
    }

private:
    bool next(ServerClient& client) {
        if (Clock::now() >= until) return false;
        if (readLarge) return send(client, 'F', 'O', 4, ServerClient::openArguments(LargeFile, "rb", -1, 1));
        return send(client, 'F', 'E', 2, [](TolvadProtocol::dbp_packet* p) {
            TolvadProtocol::dbp_addStringArg(p, SmallFile);
            TolvadProtocol::dbp_addIntegerArg(p, 0);
        });
    }
    bool send(ServerClient& client, char packetClass, char packetType, unsigned count,
              const ServerClient::Filler& fill) {
        sent = Clock::now();
        return client.sendRequest(packetClass, packetType, count, fill) == nullptr;
    }

    const bool readLarge;
    const Clock::time_point until;
    Measures& measures;
    Clock::time_point sent;
    bool opened = false;
    int handle = -1;
};

void runLoop(const char* name, bool readLarge, int port, int connections, int seconds) {
    const auto connectStart = Clock::now();
    auto clients = connectAll(port, connections);
    const double connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
    Measures measures;
    ClientDriver driver;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    for (auto& client : clients) driver.add(std::move(client), std::make_unique<LoopActor>(readLarge, until, measures));
    driver.run(std::chrono::seconds(seconds + 60));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double p50 = percentile(measures.latenciesMs, 0.50);
    const double p99 = percentile(measures.latenciesMs, 0.99);
    std::printf("%-6s N=%-5zu requests/s %9.0f  MiB/s %8.1f  p50 %7.3f ms  p99 %8.3f ms  failures %zu  (connect %.2f s)\n",
                name, driver.size(), measures.requests / elapsed, measures.bytes / elapsed / (1024.0 * 1024.0), p50,
                p99, measures.failures, connectSeconds);
    std::fflush(stdout);
}

// The two files the loops use, written and committed once.
bool prepareFiles(int port) {
    ServerClient client;
    if (client.open(static_cast<unsigned short>(port)) != nullptr || !client.connect(true, "bench", "loadhost").empty()) {
        return false;
    }
    std::string large(LargeFileSize, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const std::string small = client.writeAndCommit(SmallFile, "small file\n");
    const std::string written = client.writeAndCommit(LargeFile, large);
    if (!small.empty() || !written.empty()) {
        std::fprintf(stderr, "files not written: %s %s\n", small.c_str(), written.c_str());
        return false;
    }
    std::string back;
    for (int attempt = 0; attempt < 100 && (back.size() != large.size()); ++attempt) client.readWhole(LargeFile, back);
    return back == large;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    std::string self = argv[0];
    const std::size_t slash = self.rfind('/');
    options.tolvad = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/tolvad";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--tolvad") options.tolvad = argv[i + 1];
        else if (name == "--port") options.port = std::atoi(argv[i + 1]);
        else if (name == "--connections") options.connections = parseList(argv[i + 1]);
        else if (name == "--seconds") options.seconds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    bench::raiseOpenFileLimit();
    std::unique_ptr<systemtest::TolvadServer> server;
    int port = options.port;
    if (port == 0) {
        server = std::make_unique<systemtest::TolvadServer>(options.tolvad);
        std::filesystem::create_directories(server->dataDir() + "/bench");
        server->startServing();
        port = server->port;
        std::printf("tolvad %s on port %d\n", options.tolvad.c_str(), port);
    }
    if (!prepareFiles(port)) {
        std::fprintf(stderr, "the bench files could not be written\n");
        return 1;
    }
    for (int connections : options.connections) {
        runLoop("light", false, port, connections, options.seconds);
        runLoop("read", true, port, connections, options.seconds);
    }
    if (server) {
        std::printf("tolvad peak resident memory: %ld KiB\n", server->peakMemoryKiB());
        ServerClient tool;
        if (tool.open(static_cast<unsigned short>(port)) == nullptr && tool.connect(true, "admin", "bench").empty()) {
            tool.killServer();
        }
        server->wait();
    }
    return 0;
}
