// A load client of tolvad, run by hand: for each number of connections N it
// opens N connections, each connecting with the challenge and answering it,
// and then drives them all from one thread through two loops:
//   light  - a single-file test ("F"/"E", does the file exist) over and over;
//   read   - a whole-file read of a 1 MiB file in blocks ("F"/"O" then "F"/"R"
//            to the short block), over and over.
// For each loop it prints requests per second, MiB per second and the 50th
// and 99th percentile of the request latencies.
//
// In the same run it measures what the machine allows, as baselines:
//   bare   - a one-thread poll server of this program's own that answers a
//            24-byte request with a 6144-byte reply, the limit of the read
//            loop's pattern, with its client at the same N;
//   redis  - redis-benchmark's PING_INLINE at 50 connections against a
//            private redis-server on a free loopback port with persistence
//            off, when both programs are installed (else that line says so).
// and prints the ratios: light at 50 / redis PING at 50, read / bare at 1
// and at 50, light at 1000 / light at 50, and tolvad's resident memory per
// idle connection (before and after 1000 idle connections). With more than
// one core the servers run on core 0 and the clients on the others.
//
//   bench_LoadClient [--tolvad PATH] [--port P] [--connections 1,50,1000]
//                    [--seconds S]
//
// Without --port it starts the tolvad next to itself (or PATH) on a free
// loopback port with a temporary data directory, and stops it at the end
// (the baselines and the memory figure need that started tolvad).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoadFigures.h"
#include "tests/support/ClientDriver.h"
#include "tests/support/LoopbackPort.h"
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

// What a loop reached: requests and MiB per second.
struct Rates {
    double requestsPerSecond = 0;
    double mibPerSecond = 0;
};

Rates runLoop(const char* name, bool readLarge, int port, int connections, int seconds) {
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
    return Rates{measures.requests / elapsed, measures.bytes / elapsed / (1024.0 * 1024.0)};
}

// ---- pinning ----

int coreCount() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// With more than one core: servers on core 0, clients on the rest.
bool pinning() { return coreCount() > 1; }

void pinProcess(pid_t pid, bool server) {
    if (!pinning()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (server) {
        CPU_SET(0, &set);
    } else {
        for (int core = 1; core < coreCount() && core < CPU_SETSIZE; ++core) CPU_SET(core, &set);
    }
    sched_setaffinity(pid, sizeof set, &set);
}

// The resident memory of a process now, in KiB ("VmRSS").
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// ---- the bare baseline ----

constexpr std::size_t BareRequestSize = 24;
constexpr std::size_t BareReplySize = 6144;

int listenOn(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTo(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The bare server: one thread, one poll over the listener and every
// connection; each whole 24-byte request gets a 6144-byte reply. Runs until
// killed.
[[noreturn]] void bareServer(int listener) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::map<int, std::size_t> partial;  // request bytes of each connection
    const std::string reply(BareReplySize, 'r');
    char in[65536];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                fds.push_back({fd, POLLIN, 0});
                partial[fd] = 0;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t got = ::recv(fds[i].fd, in, sizeof in, 0);
            if (got <= 0) {
                ::close(fds[i].fd);
                partial.erase(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i--));
                continue;
            }
            std::size_t& have = partial[fds[i].fd];
            have += static_cast<std::size_t>(got);
            for (; have >= BareRequestSize; have -= BareRequestSize) {
                for (std::size_t sent = 0; sent < reply.size();) {
                    const ssize_t n = ::send(fds[i].fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
        }
    }
}

// The bare client: N connections, each sending a request and reading its
// whole reply, from one poll loop, for `seconds`; MiB per second.
double bareClient(unsigned short port, int connections, int seconds) {
    const std::string request(BareRequestSize, 'q');
    std::vector<pollfd> fds;
    std::vector<std::size_t> owed;
    for (int i = 0; i < connections; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) break;
        fds.push_back({fd, POLLIN, 0});
        owed.push_back(BareReplySize);
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    char in[65536];
    std::size_t bytes = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            const ssize_t got = ::recv(fds[i].fd, in, std::min(sizeof in, owed[i]), 0);
            if (got <= 0) continue;
            bytes += static_cast<std::size_t>(got);
            owed[i] -= static_cast<std::size_t>(got);
            if (owed[i] == 0) {
                owed[i] = BareReplySize;
                (void)!::send(fds[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (const pollfd& entry : fds) ::close(entry.fd);
    return bytes / elapsed / (1024.0 * 1024.0);
}

// Runs the bare server in a child on core 0 and its client here; MiB/s for
// each number of connections.
std::map<int, double> runBare(const std::vector<int>& counts, int seconds) {
    std::map<int, double> rates;
    const unsigned short port = testsupport::freeLoopbackPort();
    const int listener = listenOn(port);
    if (listener < 0) return rates;
    const pid_t child = ::fork();
    if (child == 0) {
        pinProcess(0, true);
        bareServer(listener);
    }
    ::close(listener);
    for (int connections : counts) {
        rates[connections] = bareClient(port, connections, seconds);
        std::printf("bare   N=%-5d MiB/s %8.1f  (a 6144-byte reply to each 24-byte request)\n", connections,
                    rates[connections]);
        std::fflush(stdout);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return rates;
}

// ---- redis ----

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Starts `args` in a child with standard output into `out` (or /dev/null).
pid_t spawn(const std::vector<std::string>& args, bool server, int out = -1) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    pinProcess(0, server);
    const int sink = out >= 0 ? out : ::open("/dev/null", O_WRONLY);
    ::dup2(sink, STDOUT_FILENO);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// PING_INLINE requests per second at 50 connections against a private
// redis-server; 0 when redis is not installed or did not answer.
double runRedisPing(int seconds) {
    if (!onPath("redis-server") || !onPath("redis-benchmark")) {
        std::printf("redis  not measured: redis-server and redis-benchmark are not installed\n");
        return 0;
    }
    const unsigned short port = testsupport::freeLoopbackPort();
    const pid_t server = spawn({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                                "--appendonly", "no", "--daemonize", "no", "--protected-mode", "yes",
                                "--dir", std::filesystem::temp_directory_path().string()},
                               true);
    for (int i = 0; i < 200 && !testsupport::listening(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // About as many requests as the server answers in `seconds`.
    const std::string requests = std::to_string(std::max(1, seconds) * 60000);
    int pipeEnds[2];
    double rate = 0;
    if (::pipe(pipeEnds) == 0) {
        const pid_t client = spawn({"redis-benchmark", "-h", "127.0.0.1", "-p", std::to_string(port), "-c", "50",
                                    "-n", requests, "-t", "ping_inline", "-q"},
                                   false, pipeEnds[1]);
        ::close(pipeEnds[1]);
        std::string text;
        char chunk[4096];
        for (ssize_t got; (got = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
        ::close(pipeEnds[0]);
        ::waitpid(client, nullptr, 0);
        // "PING_INLINE: 79365.08 requests per second, p50=..." (after
        // carriage-return progress lines).
        const std::size_t at = text.rfind("PING_INLINE:");
        if (at != std::string::npos) rate = std::strtod(text.c_str() + at + 12, nullptr);
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::printf("redis  N=50    requests/s %9.0f  (redis-benchmark PING_INLINE, private redis-server)\n", rate);
    std::fflush(stdout);
    return rate;
}

// tolvad's resident memory per idle connection: before and after `count`
// connections that connected and answered the challenge, then wait.
double idleKiBPerConnection(const systemtest::TolvadServer& server, int count) {
    const long before = residentKiB(server.pid);
    auto clients = connectAll(server.port, count);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = residentKiB(server.pid);
    std::printf("idle   N=%-5zu tolvad resident %ld KiB before, %ld KiB after\n", clients.size(), before, after);
    return clients.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(clients.size());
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
    std::printf("machine: %d cores%s\n", coreCount(),
                pinning() ? "; servers on core 0, clients on the others" : "; nothing pinned");
    std::unique_ptr<systemtest::TolvadServer> server;
    int port = options.port;
    if (port == 0) {
        server = std::make_unique<systemtest::TolvadServer>(options.tolvad);
        std::filesystem::create_directories(server->dataDir() + "/bench");
        server->startServing();
        port = server->port;
        pinProcess(server->pid, true);
        std::printf("tolvad %s on port %d\n", options.tolvad.c_str(), port);
    }
    pinProcess(0, false);
    if (!prepareFiles(port)) {
        std::fprintf(stderr, "the bench files could not be written\n");
        return 1;
    }
    double idlePerConnection = -1;
    if (server) idlePerConnection = idleKiBPerConnection(*server, 1000);
    std::map<int, Rates> light, read;
    for (int connections : options.connections) {
        light[connections] = runLoop("light", false, port, connections, options.seconds);
        read[connections] = runLoop("read", true, port, connections, options.seconds);
    }
    const std::map<int, double> bare = runBare(options.connections, options.seconds);
    const double redisPing = runRedisPing(options.seconds);

    const auto ratio = [](const char* name, double value, double base, const char* goal) {
        if (base > 0 && value >= 0)
            std::printf("ratio  %-44s %6.2f  (goal %s)\n", name, value / base, goal);
        else
            std::printf("ratio  %-44s    n/a\n", name);
    };
    const auto at = [](const auto& table, int n) -> double {
        const auto found = table.find(n);
        return found == table.end() ? -1 : found->second;
    };
    std::map<int, double> lightRates, readRates;
    for (const auto& [n, rates] : light) lightRates[n] = rates.requestsPerSecond;
    for (const auto& [n, rates] : read) readRates[n] = rates.mibPerSecond;
    ratio("light at 50 / redis PING at 50", at(lightRates, 50), redisPing, "at least 1.0");
    ratio("read MiB/s / bare at 1", at(readRates, 1), at(bare, 1), "at least 0.9");
    ratio("read MiB/s / bare at 50", at(readRates, 50), at(bare, 50), "at least 0.6");
    ratio("light at 1000 / light at 50", at(lightRates, 1000), at(lightRates, 50), "at least 0.8");
    if (idlePerConnection >= 0)
        std::printf("memory tolvad per idle connection %26.1f KiB  (goal at most 32)\n", idlePerConnection);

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
