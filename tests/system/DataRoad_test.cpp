// The real tolvad serving files: written through a cache level and
// committed by one connection, read back whole by another, over TCP and TLS;
// lock waits between connections, and one that times out; 200 connections
// writing and committing while others read; and a server killed in the
// middle of commits, started again on the same data directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/DataDirectory.h"
#include "database/ItemVersion.h"
#include "database/TokenReader.h"
#include "general/InternedStrings.h"
#include "general/SslEnvFactory.h"
#include "tests/support/ClientDriver.h"
#include "tests/support/ConnectedClient.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"
#include "tests/system/KeyRings.h"

namespace {

using systemtest::connected;
using systemtest::TolvadServer;
using testsupport::ClientActor;
using testsupport::ClientDriver;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;

// The content of file `file` in round `round`: a header line naming both
// and the length, then bytes that follow from all three, so a whole file
// can be told from a truncated or mixed one.
std::string contentOf(int file, int round) {
    const std::size_t length = 2000 + static_cast<std::size_t>((file * 997 + round * 4099) % 24000);
    std::string text = "file " + std::to_string(file) + " round " + std::to_string(round) + " length " +
                       std::to_string(length) + "\n";
    for (std::size_t i = text.size(); i < length; ++i) {
        text += static_cast<char>('a' + (file * 31 + round * 17 + static_cast<int>(i)) % 26);
    }
    return text;
}

// The round of a whole content of `file`; -1 for anything else.
int roundOf(int file, const std::string& bytes) {
    int named = -1;
    int round = -1;
    std::size_t length = 0;
    if (std::sscanf(bytes.c_str(), "file %d round %d length %zu", &named, &round, &length) != 3) return -1;
    if (named != file || round < 0 || bytes != contentOf(file, round)) return -1;
    return round;
}

void stop(TolvadServer& server, SSL::SslEnvFactory* factory = nullptr, const char* host = "127.0.0.1") {
    auto tool = connected(server, factory, host);
    EXPECT_EQ(tool->killServer(), "");
    const systemtest::Ending ending = server.wait();
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
}

// Reads a file until it holds the round wanted: the commit of a write runs
// in the server just after its reply.
std::string readUntil(ServerClient& reader, const std::string& path, const std::string& wanted) {
    std::string bytes;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string failure = reader.readWhole(path, bytes);
        if (failure.empty() && bytes == wanted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return bytes;
}

void writeThenReadBack(const TolvadServer& server, SSL::SslEnvFactory* factory, const char* host) {
    auto writer = connected(server, factory, host);
    auto reader = connected(server, factory, host);
    for (int round = 1; round <= 3; ++round) {
        const std::string content = contentOf(7, round);
        ASSERT_GT(content.size(), 2u * ServerClient::BlockSize);
        ASSERT_EQ(writer->writeAndCommit("/proj/road.dt", content), "");
        EXPECT_EQ(readUntil(*reader, "/proj/road.dt", content), content);
    }
    // What was committed is the current copy on disk.
    EXPECT_EQ(systemtest::readFile(server.dataDir() + "/proj/road.dtc"), contentOf(7, 3));

    // An abandoned level changes nothing.
    PacketPtr opened = writer->call('F', 'O', 4, ServerClient::openArguments("/proj/road.dt", "wb", 1, 1));
    ASSERT_EQ(ServerClient::expectSuccess(opened), "");
    const int handle = testsupport::integerArgument(opened.get(), 0);
    ASSERT_EQ(ServerClient::expectSuccess(writer->call('F', 'C', 2, ServerClient::handleAndData(handle, "new"))), "");
    ASSERT_EQ(ServerClient::expectSuccess(writer->call('C', 'A', 1, ServerClient::integerArguments(1))), "");
    std::string bytes;
    EXPECT_EQ(reader->readWhole("/proj/road.dt", bytes), "");
    EXPECT_EQ(bytes, contentOf(7, 3));
}

class DataRoad : public ::testing::Test {
protected:
    DataRoad() { std::filesystem::create_directories(server.dataDir() + "/proj"); }
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
};

TEST_F(DataRoad, WrittenThroughACacheLevelCommittedAndReadBackOverTcp) {
    server.startServing();
    writeThenReadBack(server, nullptr, "127.0.0.1");
    stop(server);
}

TEST_F(DataRoad, WrittenThroughACacheLevelCommittedAndReadBackOverTls) {
    server.startServing(systemtest::secureServerArguments());
    systemtest::startClientTls();
    writeThenReadBack(server, SSL::SslEnvFactory::getInstance(), "localhost");
    stop(server, SSL::SslEnvFactory::getInstance(), "localhost");
    SSL::SslEnvFactory::reset();
}

TEST_F(DataRoad, SilentConnectionsDoNotHoldUpATlsClient) {
    server.startServing(systemtest::secureServerArguments());
    systemtest::startClientTls();
    const std::string content = contentOf(3, 1);
    systemtest::writeFile(server.dataDir() + "/proj/seen.dtc", content);
    // Twenty peers that connect and never start their handshakes.
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        silent.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted

    const auto start = std::chrono::steady_clock::now();
    auto client = connected(server, SSL::SslEnvFactory::getInstance(), "localhost");
    std::string bytes;
    EXPECT_EQ(client->readWhole("/proj/seen.dt", bytes), "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(bytes, content);
    EXPECT_LT(took, std::chrono::seconds(1)) << "the silent handshakes held the server";
    for (int fd : silent) ::close(fd);
    stop(server, SSL::SslEnvFactory::getInstance(), "localhost");
    SSL::SslEnvFactory::reset();
}

TEST_F(DataRoad, LockRequestsWaitForTheHolder) {
    server.startServing();
    auto holder = connected(server);
    auto waiter = connected(server);

    // A lock name held exclusively: the second claim waits for its release.
    ASSERT_EQ(holder->lock("/proj/model.lck", true), "");
    ASSERT_EQ(waiter->sendRequest('F', 'L', 2, ServerClient::lockArguments("/proj/model.lck", true)), nullptr);
    std::string why;
    EXPECT_EQ(waiter->tryReceive(1000, &why), nullptr);
    EXPECT_EQ(why, "");
    ASSERT_EQ(holder->unlock("/proj/model.lck", true), "");
    PacketPtr granted = waiter->receive(&why);
    ASSERT_TRUE(granted) << why;
    EXPECT_EQ(granted->packetType, 'S');

    // A file open for writing holds its lock until it is closed: a read of
    // it waits, then finds the new content.
    PacketPtr opened = holder->call('F', 'O', 4, ServerClient::openArguments("/proj/held.dt", "wb", -1, 0));
    ASSERT_EQ(ServerClient::expectSuccess(opened), "");
    const int handle = testsupport::integerArgument(opened.get(), 0);
    ASSERT_EQ(waiter->sendRequest('F', 'O', 4, ServerClient::openArguments("/proj/held.dt", "rb", -1, 0)), nullptr);
    EXPECT_EQ(waiter->tryReceive(1000, &why), nullptr);
    ASSERT_EQ(ServerClient::expectSuccess(holder->call('F', 'C', 2, ServerClient::handleAndData(handle, "held"))), "");
    PacketPtr read = waiter->receive(&why);
    ASSERT_TRUE(read) << why;
    ASSERT_EQ(read->packetType, 'S');
    EXPECT_EQ(testsupport::dataArgument(read.get(), 1), "held");
    stop(server);
}

TEST_F(DataRoad, ALockWaitThatTimesOutLeavesTheConnectionServing) {
    server.startServing();
    auto holder = connected(server);
    auto waiter = connected(server);
    ASSERT_EQ(holder->lock("/proj/timeout-lock", true), "");
    std::string why;
    PacketPtr timedOut = waiter->call('F', 'L', 2, ServerClient::lockArguments("/proj/timeout-lock", true));
    EXPECT_EQ(ServerClient::expectSuccess(timedOut), "Lock request timed out");
    // The next request is served at once, not after the loop's idle wait.
    ASSERT_EQ(waiter->sendRequest('F', 'E', 2, [](TolvadProtocol::dbp_packet* p) {
        TolvadProtocol::dbp_addStringArg(p, "/");
        TolvadProtocol::dbp_addIntegerArg(p, 1);
    }), nullptr);
    PacketPtr exists = waiter->tryReceive(2000, &why);
    EXPECT_TRUE(exists) << "the connection is served after its lock wait timed out: " << why;
    EXPECT_EQ(holder->unlock("/proj/timeout-lock", true), "");
    stop(server);
}

// Writes its own file round after round, committing each.
class Writer : public ClientActor {
public:
    Writer(int file, int rounds, const std::string& path) : file(file), rounds(rounds), path(path) {}

    bool start(ServerClient& client) override { return openNext(client); }

    bool onReply(ServerClient& client, PacketPtr reply) override {
        const std::string why = ServerClient::expectSuccess(reply);
        if (!why.empty()) {
            // A write lock can time out while readers hold the file.
            if (step == Step::Open && why == "Lock request timed out") return openNext(client, true);
            failure = "round " + std::to_string(round) + ": " + why;
            return false;
        }
        switch (step) {
        case Step::Open:
            handle = testsupport::integerArgument(reply.get(), 0);
            content = contentOf(file, round);
            at = 0;
            return writeNext(client);
        case Step::Write: return writeNext(client);
        case Step::Close:
            step = Step::Commit;
            return client.sendRequest('C', 'C', 1, ServerClient::integerArguments(1)) == nullptr;
        case Step::Commit:
            committed = round;
            return round < rounds ? openNext(client) : false;
        }
        return false;
    }

    const int file;
    const int rounds;
    const std::string path;
    int committed = 0;  // the last round whose commit was answered

private:
    enum class Step { Open, Write, Close, Commit };

    bool openNext(ServerClient& client, bool again = false) {
        if (!again) ++round;
        step = Step::Open;
        return client.sendRequest('F', 'O', 4, ServerClient::openArguments(path, "wb", 1, 1)) == nullptr;
    }
    bool writeNext(ServerClient& client) {
        if (at >= content.size()) {
            step = Step::Close;
            return client.sendRequest('F', 'C', 2, ServerClient::handleAndData(handle, "")) == nullptr;
        }
        step = Step::Write;
        const std::string piece = content.substr(at, ServerClient::BlockSize);
        at += piece.size();
        return client.sendRequest('F', 'W', 2, ServerClient::handleAndData(handle, piece)) == nullptr;
    }

    int round = 0;
    Step step = Step::Open;
    int handle = -1;
    std::string content;
    std::size_t at = 0;
};

// Where file number n of a test lives.
using PathOf = std::function<std::string(int)>;

// Reads the writers' files in turn, each one whole, until told to stop;
// every read must be a whole round of its file.
class Reader : public ClientActor {
public:
    Reader(int files, int seed, PathOf pathOf, const bool& stopFlag)
        : files(files), pathOf(std::move(pathOf)), stopFlag(stopFlag), random(seed) {}

    bool start(ServerClient& client) override { return openNext(client); }

    bool onReply(ServerClient& client, PacketPtr reply) override {
        const std::string why = ServerClient::expectSuccess(reply);
        if (!why.empty()) {
            // Not written yet, or the lock was not had in time: next file.
            return openNext(client);
        }
        std::string block = testsupport::dataArgument(reply.get(), opening ? 1 : 0);
        if (opening) handle = testsupport::integerArgument(reply.get(), 0);
        opening = false;
        bytes += block;
        if (block.size() == static_cast<std::size_t>(ServerClient::BlockSize)) {
            return client.sendRequest('F', 'R', 1, ServerClient::integerArguments(handle)) == nullptr;
        }
        const int round = roundOf(file, bytes);
        if (round < 0) {
            broken.push_back(file);
        } else {
            ++wholeReads;
            if (round > highestRead[file]) highestRead[file] = round;
        }
        return openNext(client);
    }

    int wholeReads = 0;
    std::vector<int> broken;          // files read back not whole
    std::map<int, int> highestRead;  // file: the highest round read back

private:
    bool openNext(ServerClient& client) {
        if (stopFlag) return false;
        file = std::uniform_int_distribution<int>(0, files - 1)(random);
        bytes.clear();
        opening = true;
        return client.sendRequest('F', 'O', 4, ServerClient::openArguments(pathOf(file), "rb", -1, 1)) == nullptr;
    }

    const int files;
    const PathOf pathOf;
    const bool& stopFlag;
    std::mt19937 random;
    int file = 0;
    bool opening = true;
    int handle = -1;
    std::string bytes;
};

TEST_F(DataRoad, TwoHundredConnectionsWriteAndCommitWhileOthersRead) {
    constexpr int Writers = 200;
    constexpr int Rounds = 3;
    constexpr int Readers = 40;
    std::filesystem::create_directories(server.dataDir() + "/load");
    server.startServing();

    const PathOf pathOf = [](int file) { return "/load/f" + std::to_string(file) + ".dt"; };
    ClientDriver writers;
    ClientDriver readers;
    bool writersDone = false;
    for (int i = 0; i < Writers; ++i) writers.add(connected(server), std::make_unique<Writer>(i, Rounds, pathOf(i)));
    for (int i = 0; i < Readers; ++i) {
        readers.add(connected(server), std::make_unique<Reader>(Writers, i, pathOf, writersDone));
    }
    // Both sets turn together until every writer is done.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < end && !writers.run(std::chrono::milliseconds(50))) {
        readers.run(std::chrono::milliseconds(10));
    }
    writersDone = true;
    readers.run(std::chrono::seconds(60));
    const long peakKiB = server.peakMemoryKiB();

    int wholeReads = 0;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        auto& writer = static_cast<Writer&>(writers.actor(i));
        EXPECT_EQ(writer.failure, "") << "writer " << i;
        EXPECT_EQ(writer.committed, Rounds) << "writer " << i;
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        auto& reader = static_cast<Reader&>(readers.actor(i));
        EXPECT_EQ(reader.failure, "") << "reader " << i;
        EXPECT_TRUE(reader.broken.empty()) << "reader " << i << " read a file that was not whole";
        wholeReads += reader.wholeReads;
    }
    EXPECT_GT(wholeReads, 0);

    // Every committed file reads back whole, in its last round.
    auto check = connected(server);
    for (int i = 0; i < Writers; ++i) {
        std::string bytes;
        EXPECT_EQ(check->readWhole(pathOf(i), bytes), "");
        EXPECT_EQ(roundOf(i, bytes), Rounds) << "file " << i;
    }
    std::printf("[ memory   ] tolvad peak resident memory with %d connections: %ld KiB\n", Writers + Readers + 1,
                peakKiB);
    RecordProperty("peakMemoryKiB", std::to_string(peakKiB));
    // A bound with room for the sanitizers' shadow memory.
    EXPECT_LT(peakKiB, 1024L * 1024L);
    EXPECT_GT(peakKiB, 0);
    stop(server);
}

// Whether a version file reads back whole.
bool versionFileWhole(const std::string& path) {
    TokenReader reader(path.c_str(), true);
    ItemVersion version;
    InternedString failure(const_cast<char*>(version.load(reader)));
    return failure.get() == nullptr;
}

TEST_F(DataRoad, KilledInTheMiddleOfCommitsAndStartedAgain) {
    constexpr int Writers = 40;
    constexpr int Readers = 8;
    for (int d = 0; d < 4; ++d) std::filesystem::create_directories(server.dataDir() + "/kill/d" + std::to_string(d));
    const PathOf pathOf = [](int file) {
        return "/kill/d" + std::to_string(file % 4) + "/f" + std::to_string(file) + ".dt";
    };
    server.startServing();

    // Writers spread over four directories, each committing round after
    // round until the server is killed; readers note the highest round of
    // each file they read back whole.
    ClientDriver writers;
    ClientDriver readers;
    bool readersStop = false;
    for (int i = 0; i < Writers; ++i) writers.add(connected(server), std::make_unique<Writer>(i, 1000000, pathOf(i)));
    for (int i = 0; i < Readers; ++i) {
        readers.add(connected(server), std::make_unique<Reader>(Writers, i, pathOf, readersStop));
    }
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < killAt) {
        writers.run(std::chrono::milliseconds(20));
        readers.run(std::chrono::milliseconds(20));
    }
    server.kill(SIGKILL);
    EXPECT_TRUE(server.wait().signalled);

    int committed = 0;
    for (std::size_t i = 0; i < writers.size(); ++i) committed += static_cast<Writer&>(writers.actor(i)).committed;
    EXPECT_GT(committed, Writers) << "too few commits before the kill";
    std::map<int, int> readBefore;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        auto& reader = static_cast<Reader&>(readers.actor(i));
        EXPECT_TRUE(reader.broken.empty()) << "reader " << i << " read a file that was not whole";
        for (const auto& [file, round] : reader.highestRead) readBefore[file] = std::max(readBefore[file], round);
    }
    EXPECT_FALSE(readBefore.empty());
    std::printf("[ killed   ] after %d commits answered, %zu files read back before the kill\n", committed,
                readBefore.size());

    // The claim of the same host and port is taken over; every file is one
    // whole round, never older than a round read back before the kill.
    server.startServing();
    auto check = connected(server);
    for (int i = 0; i < Writers; ++i) {
        std::string bytes;
        const std::string failure = check->readWhole(pathOf(i), bytes);
        if (!failure.empty()) {
            EXPECT_EQ(readBefore.count(i), 0u) << pathOf(i) << " was read back before the kill: " << failure;
            continue;
        }
        const int round = roundOf(i, bytes);
        EXPECT_GE(round, 0) << pathOf(i) << " is not whole";
        if (readBefore.count(i) != 0) {
            EXPECT_GE(round, readBefore[i]) << pathOf(i) << " lost a round read back";
        }
    }
    // Every version file reads back whole.
    int versionFiles = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.dataDir())) {
        if (entry.path().filename() != "version9.ver") continue;
        ++versionFiles;
        EXPECT_TRUE(versionFileWhole(entry.path().string())) << entry.path();
    }
    EXPECT_GE(versionFiles, 4);
    stop(server);
}

}  // namespace
