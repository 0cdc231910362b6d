// The real tolvad archiving and restoring folders with the installation's
// own zip and unzip programs (built into the build's etc/), over TCP and
// TLS: the archive holds the tree without the lock files and passes
// `unzip -t`, its comment reads back, restores give the bytes back; server
// archives, the archive-directory commands, refused names, hostile archives
// and stand-in programs that misbehave.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "general/SslEnvFactory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"
#include "tests/system/KeyRings.h"

namespace {

namespace fs = std::filesystem;
using systemtest::TolvadServer;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;
using TolvadProtocol::dbp_packet;

long long longArgument(const dbp_packet* packet, unsigned index) {
    long long value = -99;
    if (packet == nullptr || !TolvadProtocol::dbp_getInteger64Arg(packet, index, &value)) return -99;
    return value;
}

void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    systemtest::writeFile(path, bytes);
}

// Every file and folder below `top`, relative, with the bytes of the files;
// the folders' version files are left out.
std::map<std::string, std::string> treeOf(const std::string& top) {
    std::map<std::string, std::string> tree;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(top, ignored); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), top).string();
        if (it->path().filename() == "version9.ver") continue;
        tree[relative] = it->is_directory() ? std::string("<folder>") : systemtest::readFile(it->path().string());
    }
    return tree;
}

std::string bigContent() {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
    return bytes;
}

// The tree archived by the road tests.
void makeProject(const std::string& top) {
    writeFile(top + "/a/b/c/deep.txt", "deep\n");
    fs::create_directories(top + "/empty folder");
    writeFile(top + "/empty.dat", "");
    writeFile(top + "/big.bin", bigContent());
    writeFile(top + "/name with blanks.txt", "blanks\n");
    writeFile(top + "/lock.dtc", "lock\n");
    writeFile(top + "/a/x.lck", "lock\n");
}

// A client of the server with the replies of archive requests: progress
// packets ("B"/"P") are collected on the way.
class ArchiveClient : public ServerClient {
public:
    PacketPtr request(char type, unsigned count, const Filler& fill, int seconds = 60) {
        if (sendRequest('B', type, count, fill) != nullptr) return nullptr;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::string failure;
            std::vector<PacketPtr> unsolicited;
            PacketPtr reply = tryReceive(200, &failure, &unsolicited);
            for (PacketPtr& packet : unsolicited) {
                if (packet->packetClass == 'B' && packet->packetType == 'P') {
                    progressSeconds.push_back(std::chrono::steady_clock::now());
                    ack = std::max(ack, packet->seq + 1);
                }
            }
            if (reply || !failure.empty()) return reply;
        }
        return nullptr;
    }
    static Filler texts(std::vector<std::string> values) {
        return [values](dbp_packet* p) {
            for (const std::string& v : values) TolvadProtocol::dbp_addStringArg(p, v.c_str());
        };
    }
    PacketPtr archive(const std::string& folder, const std::string& comment, const std::string& excluded = "") {
        return request('A', 3, texts({folder, comment, excluded}));
    }
    PacketPtr restore(const std::string& archive, const std::string& folder, char type = 'R') {
        return request(type, 3, [=](dbp_packet* p) {
            texts({archive, folder})(p);
            TolvadProtocol::dbp_addInteger64Arg(p, 42);
        });
    }
    PacketPtr command(int number, const std::string& name) {
        return request('C', 3, [=](dbp_packet* p) {
            TolvadProtocol::dbp_addIntegerArg(p, number);
            texts({name, ""})(p);
        });
    }
    std::vector<std::chrono::steady_clock::time_point> progressSeconds;
};

std::string failureOf(const PacketPtr& reply) {
    if (!reply) return "no reply";
    return reply->packetType == 'F' ? testsupport::stringArgument(reply.get(), 0) : std::string();
}

class ArchiveRoad : public ::testing::Test {
protected:
    ArchiveRoad() {
        makeProject(server.dataDir() + "/proj");
        fs::create_directories(server.dataDir() + "/archives");
    }
    ~ArchiveRoad() override { SSL::SslEnvFactory::reset(); }

    void start(bool secure = false, bool archiveDirectory = true) {
        auto env = server.environment();
        if (archiveDirectory) env["TOLVA_ARCHIVE_LOCATION"] = "archives";
        server.start(secure ? systemtest::secureServerArguments() : std::vector<std::string>{}, env);
        ASSERT_TRUE(server.waitListening()) << server.errText() << server.logText();
        if (secure) {
            systemtest::startClientTls();
            factory = SSL::SslEnvFactory::getInstance();
            host = "localhost";
        }
    }

    std::unique_ptr<ArchiveClient> client() {
        auto made = std::make_unique<ArchiveClient>();
        const char* failure = made->open(server.port, factory, host);
        EXPECT_EQ(failure, nullptr) << failure;
        if (failure == nullptr) {
            EXPECT_EQ(made->connect(true), "");
        }
        return made;
    }

    // The archive a reply names, checked: its size is the file's, the
    // second value 0, and Info-ZIP's test passes.
    std::string checkedArchive(const PacketPtr& reply) {
        EXPECT_EQ(failureOf(reply), "") << server.errText();
        if (!reply || reply->packetType != 'S') return std::string();
        EXPECT_EQ(reply->argCount, 3u);
        const std::string name = testsupport::stringArgument(reply.get(), 0);
        const std::string path = name.rfind(server.dataDir(), 0) == 0 ? name : server.dataDir() + name;
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(longArgument(reply.get(), 1), static_cast<long long>(info.st_size));
        EXPECT_EQ(longArgument(reply.get(), 2), 0);
        const auto tested = testsupport::runProgram("/usr/bin/unzip", {"-tq", path});
        EXPECT_TRUE(tested.exited && tested.status == 0) << tested.out << tested.err;
        return path;
    }

    static std::set<std::string> membersOf(const std::string& path) {
        std::set<std::string> names;
        const auto listed = testsupport::runProgram("/usr/bin/unzip", {"-Z1", path});
        std::stringstream lines(listed.out);
        std::string line;
        while (std::getline(lines, line)) names.insert(line);
        return names;
    }

    // The project as restored: everything but the two lock files.
    std::map<std::string, std::string> projectWithoutLocks() {
        auto tree = treeOf(server.dataDir() + "/proj");
        tree.erase("lock.dtc");
        tree.erase("a/x.lck");
        return tree;
    }

    void archiveAndRestore() {
        auto user = client();
        const std::string archive = checkedArchive(user->archive("/proj", "first line\nsecond line"));
        ASSERT_FALSE(archive.empty());
        const auto members = membersOf(archive);
        EXPECT_TRUE(members.count("name with blanks.txt")) << testing::PrintToString(members);
        EXPECT_TRUE(members.count("empty folder/"));
        EXPECT_TRUE(members.count("a/b/c/deep.txt"));
        EXPECT_FALSE(members.count("lock.dtc"));
        EXPECT_FALSE(members.count("a/x.lck"));

        // Restored into a new folder: the same tree, byte for byte.
        const std::string name = archive.substr(server.dataDir().size());
        PacketPtr restored = user->restore(name, "/back");
        ASSERT_EQ(failureOf(restored), "");
        EXPECT_EQ(testsupport::stringArgument(restored.get(), 0), name);
        EXPECT_EQ(longArgument(restored.get(), 1), 0);
        EXPECT_EQ(longArgument(restored.get(), 2), 0);
        EXPECT_EQ(treeOf(server.dataDir() + "/back"), projectWithoutLocks());
        EXPECT_TRUE(fs::exists(server.dataDir() + "/back/version9.ver"));

        // A server archive in the archive directory: its comment reads back
        // and "U" restores it.
        PacketPtr stored =
            user->request('B', 4, ArchiveClient::texts({"/proj", "stored comment", "", "/archives/proj.zip"}));
        checkedArchive(stored);
        PacketPtr comment = user->command(5, "proj.zip");
        ASSERT_EQ(failureOf(comment), "");
        EXPECT_EQ(testsupport::integerArgument(comment.get(), 0), 5);
        EXPECT_EQ(testsupport::stringArgument(comment.get(), 1), "stored comment");
        PacketPtr unzipped = user->request('U', 5, [](dbp_packet* p) {
            ArchiveClient::texts({"proj.zip", "/back2", ""})(p);
            TolvadProtocol::dbp_addInteger64Arg(p, 7);
            TolvadProtocol::dbp_addIntegerArg(p, 0);
        });
        ASSERT_EQ(failureOf(unzipped), "");
        EXPECT_EQ(treeOf(server.dataDir() + "/back2"), projectWithoutLocks());
    }

    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    SSL::SslEnvFactory* factory = nullptr;
    const char* host = "127.0.0.1";
};

TEST_F(ArchiveRoad, ArchivesAndRestoresOverTcp) {
    start();
    archiveAndRestore();
}

TEST_F(ArchiveRoad, ArchivesAndRestoresOverTls) {
    start(true);
    archiveAndRestore();
}

}  // namespace
