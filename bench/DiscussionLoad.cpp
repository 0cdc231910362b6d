// A discussion load on tolvad, run by hand. For each number of clients N
// (1, 10, 50) it measures, each for some seconds, with every client driven
// from one thread:
//   exists  - the single-file test "F"/"E": the baseline of one request and
//             reply through the loop, measured in the same run;
//   write   - each client creating a discussion, then adding a comment to
//             it, over and over (each command one durable transaction);
//   comment - the "Comment" query over a module of 10,000 comments, read to
//             its short chunk;
//   filter  - the "DiscussionFilter" query over the same module.
// For each it prints commands per second, answer MiB per second, p50 and p99
// of the command latencies (open to the last chunk), and its commands per
// second against the baseline's requests per second.
//
//   bench_DiscussionLoad [--tolvad PATH] [--clients 1,10,50] [--seconds S]
//
// It starts the tolvad next to itself (or PATH) on a temporary data
// directory; the module of 10,000 comments is written into the store with
// the SQLite library while the server is stopped.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/LoadFigures.h"
#include "relational/InitialiseRelationalStoreCommand.h"
#include "tests/support/ClientDriver.h"
#include "tests/support/DiscussionTexts.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ClientActor;
using testsupport::ClientDriver;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;

const char* const ReadModule = "bench-read";
constexpr int ReadDiscussions = 1000;
constexpr int CommentsPerDiscussion = 10;

struct Measures {
    std::vector<double> latenciesMs;
    std::size_t commands = 0;
    std::size_t bytes = 0;
    std::size_t failures = 0;
};

// The next command text of a client, from its number and its count so far;
// empty for the file test of the baseline.
using NextCommand = std::function<std::string(int client, long count)>;

// One client sending commands (or file tests) until the deadline and
// reading each answer to its short chunk.
class CommandActor : public ClientActor {
public:
    CommandActor(int number, NextCommand next, Clock::time_point until, Measures& measures)
        : number(number), nextCommand(std::move(next)), until(until), measures(measures) {}

    bool start(ServerClient& client) override { return next(client); }

    bool onReply(ServerClient& client, PacketPtr reply) override {
        if (reply->packetType != 'S') {
            ++measures.failures;
            return finish(client);
        }
        if (baseline) return finish(client);
        const std::string block = testsupport::dataArgument(reply.get(), reading ? 0 : 1);
        if (!reading) handle = testsupport::integerArgument(reply.get(), 0);
        measures.bytes += block.size();
        if (block.size() == static_cast<std::size_t>(ServerClient::BlockSize)) {
            reading = true;
            return client.sendRequest('F', 'R', 1, ServerClient::integerArguments(handle)) == nullptr;
        }
        return finish(client);
    }

private:
    bool finish(ServerClient& client) {
        measures.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ++measures.commands;
        reading = false;
        return next(client);
    }
    bool next(ServerClient& client) {
        if (Clock::now() >= until) return false;
        const std::string text = nextCommand(number, count++);
        baseline = text.empty();
        sent = Clock::now();
        if (baseline) {
            return client.sendRequest('F', 'E', 2, [](TolvadProtocol::dbp_packet* p) {
                TolvadProtocol::dbp_addStringArg(p, "/bench.dt");
                TolvadProtocol::dbp_addIntegerArg(p, 0);
            }) == nullptr;
        }
        return client.sendRequest('F', 'O', 4, ServerClient::openArguments(text, "r", -1, 99)) == nullptr;
    }

    const int number;
    const NextCommand nextCommand;
    const Clock::time_point until;
    Measures& measures;
    Clock::time_point sent;
    long count = 0;
    bool baseline = false;
    bool reading = false;
    int handle = -1;
};

// Commands per second of the run.
double run(const char* name, int port, int clients, int seconds, const NextCommand& next, double baseline) {
    auto connected = bench::connectAll(port, clients);
    Measures measures;
    ClientDriver driver;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    int number = 0;
    for (auto& client : connected) {
        driver.add(std::move(client), std::make_unique<CommandActor>(number++, next, until, measures));
    }
    driver.run(std::chrono::seconds(seconds + 120));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = measures.commands / elapsed;
    const double p50 = bench::percentile(measures.latenciesMs, 0.50);
    const double p99 = bench::percentile(measures.latenciesMs, 0.99);
    std::printf("%-8s N=%-3d commands/s %8.1f  MiB/s %7.2f  p50 %8.3f ms  p99 %8.3f ms  failures %zu", name, clients,
                rate, measures.bytes / elapsed / (1024.0 * 1024.0), p50, p99, measures.failures);
    if (baseline > 0) std::printf("  x baseline %.4f", rate / baseline);
    std::printf("\n");
    std::fflush(stdout);
    return rate;
}

std::string moduleQuery(const char* keyword) {
    return "TXTDATA \n<" + std::string(keyword) + " <ModuleIndex <" + ReadModule +
           "> > <Like <Field <ObjectDiscussion.DiscussionExternalId> > <Expression <%> > > >\n";
}

// The read module, written straight into the stopped server's store.
bool writeReadModule(const std::string& store) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    std::string sql = "BEGIN;";
    for (int d = 1; d <= ReadDiscussions; ++d) {
        const std::string id = std::to_string(1000000 + d);
        sql += "INSERT INTO Discussion (Id, Summary, CreatedByUserName, CreatedByFullName, CreatedById, CreatedOn, "
               "CreateObjectTimestamp, NextCommentSequenceNumber, Status) VALUES (" + id +
               ", 'summary', 'u', 'U', 'id', 1, 1, 11, 1);";
        sql += "INSERT INTO ObjectDiscussion (ModuleIndex, AbsNo, DiscussionExternalId, DiscussionId) VALUES ('" +
               std::string(ReadModule) + "', " + std::to_string(d) + ", 'r" + id + "', " + id + ");";
        for (int c = 1; c <= CommentsPerDiscussion; ++c) {
            sql += "INSERT INTO Comment (Text, VersionIndex, WasCurrent, CreatedByUserName, CreatedByFullName, "
                   "CreatedById, CreatedOn, LastModifiedByObjectTimestamp, DiscussionId, SequenceNumber, "
                   "LeaveDiscussionOpen) VALUES ('a comment of some sixty bytes, as comments often are', 'v1', 1, "
                   "'u', 'U', 'id', 1, 1, " + id + ", " + std::to_string(c) + ", 1);";
        }
    }
    sql += "COMMIT;";
    const bool written = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return written;
}

bool initialiseStore(int port) {
    std::string text;
    {
        GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(text);
        relationaldb::InitialiseRelationalStoreCommand("6", false).toToken(*writer);
    }
    ServerClient client;
    if (client.open(static_cast<unsigned short>(port)) != nullptr || !client.connect(true, "bench").empty()) return false;
    return ServerClient::expectSuccess(client.call('F', 'O', 4, ServerClient::openArguments(text, "r", -1, 99))).empty();
}

void stop(systemtest::TolvadServer& server) {
    testsupport::stopServerAt(server.port);
    server.wait();
}

}  // namespace

int main(int argc, char** argv) {
    bench::LoadOptions options{bench::tolvadNextTo(argv[0]), {1, 10, 50}, 5};
    if (!bench::readLoadOptions(argc, argv, "--clients", options)) return 2;
    const std::string& tolvad = options.tolvad;
    const int seconds = options.seconds;
    bench::raiseOpenFileLimit();

    systemtest::TolvadServer server(tolvad);
    const std::string relData = server.dataDir() + "/v6data/relData";
    std::filesystem::create_directories(relData);
    systemtest::writeFile(server.dataDir() + "/bench.dtc", "x");
    server.startServing();
    if (!initialiseStore(server.port)) {
        std::fprintf(stderr, "the store could not be initialised\n");
        return 1;
    }
    stop(server);
    if (!writeReadModule(relData + "/store.rdb")) {
        std::fprintf(stderr, "the read module could not be written\n");
        return 1;
    }
    server.startServing();
    std::printf("tolvad %s on port %d; read module: %d discussions, %d comments\n", tolvad.c_str(), server.port,
                ReadDiscussions, ReadDiscussions * CommentsPerDiscussion);

    long round = 0;
    for (int n : options.counts) {
        ++round;
        const double baseline = run("exists", server.port, n, seconds, [](int, long) { return std::string(); }, 0);
        run("write", server.port, n, seconds,
            [round](int client, long count) {
                const std::string id = "w" + std::to_string(round) + "-" + std::to_string(client) + "-" +
                                       std::to_string(count / 2);
                if (count % 2 == 0) return discussiontext::create(id, "a new discussion", "bench-write");
                discussiontext::NewComment comment;
                comment.externalId = id;
                comment.module = "bench-write";
                return discussiontext::add(comment);
            },
            baseline);
        run("comment", server.port, n, seconds, [](int, long) { return moduleQuery("Comment"); }, baseline);
        run("filter", server.port, n, seconds, [](int, long) { return moduleQuery("DiscussionFilter"); }, baseline);
    }
    std::printf("tolvad peak resident memory: %ld KiB\n", server.peakMemoryKiB());
    stop(server);
    return 0;
}
