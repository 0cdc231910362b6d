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

// Gives -99 both for a null packet and for an argument that cannot be read as a 64-bit integer, so
// a check against 0 or a file size fails with a visible value instead of crashing on a missing
// reply.
long long longArgument(const dbp_packet* packet, unsigned index) {
    long long value = -99;
    if (packet == nullptr || !TolvadProtocol::dbp_getInteger64Arg(packet, index, &value)) return -99;
    return value;
}

// Makes the parent folders first, because systemtest::writeFile opens a plain output stream, which
// does not create them and would write nothing. The path needs a parent part.
void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    systemtest::writeFile(path, bytes);
}

// Every file and folder below `top`, relative, with the bytes of the files;
// the folders' version files are left out.
std::map<std::string, std::string> treeOf(const std::string& top) {
    // A folder maps to the marker "<folder>" and a file to its bytes, so comparing two of these
    // maps covers names, contents and empty folders at once.
    std::map<std::string, std::string> tree;
    // With the error code, a `top` that does not exist gives the end iterator and so an empty map
    // rather than an exception.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(top, ignored); it != fs::recursive_directory_iterator(); ++it) {
        // fs::relative resolves symbolic links, while the iterator does not descend into linked
        // folders. A link to the folder above the data directory therefore shows up as one entry,
        // "..", marked "<folder>".
        const std::string relative = fs::relative(it->path(), top).string();
        // makeProject writes no such file but a restored folder has one, so the project and its
        // restored copy would differ if it were kept.
        if (it->path().filename() == "version9.ver") continue;
        tree[relative] = it->is_directory() ? std::string("<folder>") : systemtest::readFile(it->path().string());
    }
    return tree;
}

// Makes 1 MiB that is the same on each run. Within a block of 4096 bytes the pattern repeats every
// 256 bytes, and the i / 4096 term shifts each block by one: byte 0 is 0, byte 1 is 239 (7919 &
// 0xff), byte 256 is 0 again and byte 4096 is 1. The 256 blocks all differ, so a lost, repeated or
// swapped block shows up in a comparison.
std::string bigContent() {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
    return bytes;
}

// The tree archived by the road tests.
void makeProject(const std::string& top) {
    // The entries cover nested folders, a folder with nothing in it, a file of no bytes, a large
    // file and a name with blanks. The last two files are the lock files; projectWithoutLocks
    // names them again, so a lock file added here has to be added there too.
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
    // Polls in slices of 200 ms until a reply, a connection failure or the deadline. The result is
    // null when sending fails, when the connection fails or when the time runs out; failureOf
    // turns that into "no reply". `count` is the number of arguments that `fill` adds, and the two
    // are to be changed together.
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
                    // The acknowledged number is one past the highest progress packet seen: a
                    // packet with seq 7 raises ack to at least 8. Taking the maximum keeps an
                    // earlier number from lowering it.
                    ack = std::max(ack, packet->seq + 1);
                }
            }
            if (reply || !failure.empty()) return reply;
        }
        return nullptr;
    }
    // Captures the strings by value, so the filler stays valid after the caller's list is gone.
    // The other requests call the result directly on a packet to put strings before or after their
    // integers; the order of these calls is the order of the arguments.
    static Filler texts(std::vector<std::string> values) {
        return [values](dbp_packet* p) {
            for (const std::string& v : values) TolvadProtocol::dbp_addStringArg(p, v.c_str());
        };
    }
    PacketPtr archive(const std::string& folder, const std::string& comment, const std::string& excluded = "") {
        return request('A', 3, texts({folder, comment, excluded}));
    }
    // The same three arguments serve the restore types 'R', 'S', 'L' and 'T'; only the packet type
    // differs.
    PacketPtr restore(const std::string& archive, const std::string& folder, char type = 'R') {
        return request(type, 3, [=](dbp_packet* p) {
            texts({archive, folder})(p);
            TolvadProtocol::dbp_addInteger64Arg(p, 42);
        });
    }
    // The number goes first and the strings after it, the reverse of the restore requests. The
    // second string is sent empty.
    PacketPtr command(int number, const std::string& name) {
        return request('C', 3, [=](dbp_packet* p) {
            TolvadProtocol::dbp_addIntegerArg(p, number);
            texts({name, ""})(p);
        });
    }
    std::vector<std::chrono::steady_clock::time_point> progressSeconds;
};

// An empty result means that a reply came and was not of type 'F'. A null reply gives a text of
// its own, so a lost connection or a timeout cannot pass for success where a test expects "".
std::string failureOf(const PacketPtr& reply) {
    if (!reply) return "no reply";
    return reply->packetType == 'F' ? testsupport::stringArgument(reply.get(), 0) : std::string();
}

class ArchiveRoad : public ::testing::Test {
protected:
    // The server member is already built here, so its data directory exists, but the program is
    // not running yet. Tests can therefore place files, links and environment entries before they
    // call start().
    ArchiveRoad() {
        makeProject(server.dataDir() + "/proj");
        fs::create_directories(server.dataDir() + "/archives");
    }
    // The factory comes from a static getInstance() and so does not belong to the fixture; it is
    // reset here so that one test's TLS setup does not carry over into the next. This body runs
    // before the server member is destroyed.
    ~ArchiveRoad() override { SSL::SslEnvFactory::reset(); }

    // Has to be called before client(). ASSERT_TRUE leaves only this function when the server does
    // not come up; the calling test goes on from there.
    void start(bool secure = false, bool archiveDirectory = true) {
        auto env = server.environment();
        if (archiveDirectory) env["TOLVA_ARCHIVE_LOCATION"] = "archives";
        // Applied last, so an entry a test puts in extraEnvironment also replaces a default of the
        // same name.
        for (const auto& [name, value] : extraEnvironment) env[name] = value;
        server.start(secure ? systemtest::secureServerArguments() : std::vector<std::string>{}, env);
        ASSERT_TRUE(server.waitListening()) << server.errText() << server.logText();
        if (secure) {
            // The client side of TLS is set up only once the server listens. From here on client()
            // hands the factory and the name "localhost" to each connection it opens; without TLS
            // the factory stays null and the address is 127.0.0.1.
            systemtest::startClientTls();
            factory = SSL::SslEnvFactory::getInstance();
            host = "localhost";
        }
    }

    // Opens a new connection on each call, owned by the caller. A failure is recorded with EXPECT
    // and the object is still returned, so the result is not null, and connect() is tried only on
    // a connection that opened.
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
        // The empty string tells the caller that there is no archive to go on with;
        // archiveAndRestore asserts on it before using the path.
        if (!reply || reply->packetType != 'S') return std::string();
        EXPECT_EQ(reply->argCount, 3u);
        const std::string name = testsupport::stringArgument(reply.get(), 0);
        // The reply may name the archive by its full path or relative to the data directory with a
        // leading slash. With the data directory /tmp/tolvad-ab/data, "/archives/proj.zip" becomes
        // /tmp/tolvad-ab/data/archives/proj.zip, while a name that already begins with that
        // directory is used as it is.
        const std::string path = name.rfind(server.dataDir(), 0) == 0 ? name : server.dataDir() + name;
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(longArgument(reply.get(), 1), static_cast<long long>(info.st_size));
        EXPECT_EQ(longArgument(reply.get(), 2), 0);
        // The system's unzip is run rather than the one in the installation, so the archive is
        // judged by a program other than those under test.
        const auto tested = testsupport::runProgram("/usr/bin/unzip", {"-tq", path});
        EXPECT_TRUE(tested.exited && tested.status == 0) << tested.out << tested.err;
        return path;
    }

    // The listing has one name per line, and a folder's entry ends in "/", which is why the tests
    // look for "empty folder/". The exit status is not looked at here; the callers pass archives
    // that checkedArchive has tested before.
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
        // Reads the project from the disk at the time of the call, so it also reflects what a test
        // has changed in /proj since it was made. The erased keys are relative paths as treeOf
        // writes them.
        auto tree = treeOf(server.dataDir() + "/proj");
        tree.erase("lock.dtc");
        tree.erase("a/x.lck");
        return tree;
    }

    // The whole round trip, shared by the TCP and the TLS test; the server must have been started.
    // It uses one connection throughout, so it also shows that the connection survives several
    // archive requests in a row.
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
        // The name sent is the full path with the data directory cut off, which leaves the leading
        // slash: /tmp/tolvad-ab/data/x.zip is sent as "/x.zip".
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
        // The returned path is not needed, because the request itself chose the name. The requests
        // that follow say "proj.zip" without a slash, since their names are relative to the
        // archive directory.
        checkedArchive(stored);
        PacketPtr comment = user->command(5, "proj.zip");
        ASSERT_EQ(failureOf(comment), "");
        // The reply repeats the command number, and the comment comes after it as the second
        // argument.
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

    // Building this member makes the temporary directory and picks the port but starts nothing.
    // Destroying it kills a program that is still running and removes the directory, so a test
    // that fails halfway leaves neither behind.
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    // Read once by start(), so entries have to be set before that call.
    std::map<std::string, std::string> extraEnvironment;
    SSL::SslEnvFactory* factory = nullptr;
    const char* host = "127.0.0.1";
};

// An archive made member by member with libzip, whatever its names and
// file modes.
struct Member {
    std::string name;
    std::string bytes;
    // A Unix mode in octal whose upper bits give the file type: 0100644 is a regular file, 0120777
    // a symbolic link, 0010644 a FIFO and 0020644 a character device.
    uint32_t mode = 0100644;
};

// Returns nothing because ASSERT needs a void function. A failed assertion ends only this helper
// and marks the test as failed.
void makeZip(const std::string& path, const std::vector<Member>& members) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr) << code;
    for (const Member& member : members) {
        // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
        // zip_close. The members must therefore stay alive and unchanged until this function ends.
        zip_source_t* source = zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
        ASSERT_NE(source, nullptr);
        // The raw flag stores the bytes of the name as they are, which lets control bytes,
        // backslashes and ".." steps reach the server unaltered.
        const zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(index, 0) << member.name << ": " << zip_strerror(archive);
        // Storing without compression keeps the bytes readable in the file; the corrupt archive
        // below is made by searching for a member's text and changing a letter of it.
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        // For Unix entries the mode sits in the upper 16 bits of the external attributes: 0100644
        // is 0x81A4 and becomes 0x81A40000.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         member.mode << 16);
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// The tree below the data directory, without the server's log files and
// version files.
std::map<std::string, std::string> dataTree(const TolvadServer& server) {
    // The log files change while the server runs, so leaving them in would make a tree taken
    // before a request differ from one taken after it.
    auto tree = treeOf(server.dataDir());
    for (auto it = tree.begin(); it != tree.end();) {
        // Drops the folder itself and what lies below it by the prefix of the key. erase returns
        // the next iterator, so the loop advances in either case.
        it = it->first.rfind("logfiles", 0) == 0 ? tree.erase(it) : std::next(it);
    }
    return tree;
}

// The processes the server has started and not yet collected.
std::string childrenOf(pid_t pid) {
    // The kernel lists the children of this one task, the main thread, as process ids separated by
    // blanks. A file that cannot be opened reads as empty, as if there were no children.
    return systemtest::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
}

// Polls up to 500 times with 10 ms between, about five seconds, because the server may collect an
// ended child shortly after it has sent its reply.
bool noChildLeft(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (childrenOf(pid).find_first_not_of(' ') == std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ArchiveRoad, ArchivesAndRestoresOverTcp) {
    start();
    archiveAndRestore();
}

TEST_F(ArchiveRoad, ArchivesAndRestoresOverTls) {
    start(true);
    archiveAndRestore();
}

TEST_F(ArchiveRoad, HostileArchivesChangeNothing) {
    // The canary lies beside the data directory, inside the same temporary directory, which is
    // where a member named with a ".." step or written through the link below would land.
    const std::string canary = fs::path(server.dataDir()).parent_path().string() + "/canary.txt";
    writeFile(canary, "canary");
    writeFile(server.dataDir() + "/target/keep.txt", "kept");
    // Makes /target/outside a link to the canary's folder, so that the member "outside/canary.txt"
    // would overwrite the canary if the restore followed links.
    ASSERT_EQ(::symlink(fs::path(canary).parent_path().c_str(), (server.dataDir() + "/target/outside").c_str()), 0);
    const std::string good = "fine\n";
    // Most cases put a good member first, so a restore that wrote members until it met the bad one
    // would leave ok.txt behind and be noticed. In "name given twice" the two names become the
    // same once the backslash is read as a slash. In "onto a folder" the existing file keep.txt
    // would have to be a folder.
    const struct {
        const char* what;
        std::vector<Member> members;
    } cases[] = {
        {"absolute name", {{"ok.txt", good}, {"/abs.txt", "x"}}},
        {"parent step", {{"ok.txt", good}, {"../escape.txt", "x"}}},
        {"parent step with backslashes", {{"ok.txt", good}, {"..\\escape.txt", "x"}}},
        {"dot step", {{"ok.txt", good}, {"a/./b.txt", "x"}}},
        {"empty step", {{"ok.txt", good}, {"a//b.txt", "x"}}},
        {"control byte", {{"ok.txt", good}, {"a\x01b.txt", "x"}}},
        {"delete byte", {{"ok.txt", good}, {"a\x7f.txt", "x"}}},
        {"name given twice", {{"a/b.txt", good}, {"a\\b.txt", "x"}}},
        {"symbolic link", {{"ok.txt", good}, {"link", "/etc/passwd", 0120777}}},
        {"FIFO", {{"ok.txt", good}, {"pipe", "", 0010644}}},
        {"device", {{"ok.txt", good}, {"dev", "", 0020644}}},
        {"through a link", {{"ok.txt", good}, {"outside/canary.txt", "overwritten"}}},
        {"onto a folder", {{"ok.txt", good}, {"keep.txt/inner", "x"}}},
    };
    start();
    auto user = client();
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "/hostile" + std::to_string(++number) + ".zip";
        makeZip(server.dataDir() + name, c.members);
        // Taken after the archive is written, so that the new zip is in both trees and only what
        // the restore does can make them differ.
        const auto withArchive = dataTree(server);
        const std::string failure = failureOf(user->restore(name, "/target"));
        // The text is checked as well, so that a timeout or a lost connection does not count as a
        // refusal.
        EXPECT_NE(failure.find("refused"), std::string::npos) << failure;
        EXPECT_EQ(dataTree(server), withArchive);
        // The canary is outside the data directory, and treeOf does not follow the link to it, so
        // it needs a check of its own.
        EXPECT_EQ(systemtest::readFile(canary), "canary");
    }

    // A member whose bytes do not match their checksum, found only while
    // extracting: nothing is put in place either.
    makeZip(server.dataDir() + "/corrupt.zip", {{"one.txt", "first member"}, {"two.txt", "second member"}});
    std::string bytes = systemtest::readFile(server.dataDir() + "/corrupt.zip");
    const auto at = bytes.find("second member");
    ASSERT_NE(at, std::string::npos);
    // Changes one letter and keeps the length, so the offsets in the archive stay right and only
    // the checksum of two.txt no longer fits. The first member is intact, which makes it the one
    // that could be left behind.
    bytes[at] = 'S';
    systemtest::writeFile(server.dataDir() + "/corrupt.zip", bytes);
    const auto withCorrupt = dataTree(server);
    EXPECT_NE(failureOf(user->restore("/corrupt.zip", "/target")), "");
    EXPECT_EQ(dataTree(server), withCorrupt);

    // The older archive form: a file that is no zip is refused by name.
    systemtest::writeFile(server.dataDir() + "/old.arc", "an archive of the older form");
    const auto withOld = dataTree(server);
    // Type 'L' carries the same arguments as 'R'. The full message is compared here, since a
    // general refusal would not tell the caller why.
    EXPECT_EQ(failureOf(user->restore("/old.arc", "/target", 'L')), "Archives of the older form are not supported");
    EXPECT_EQ(dataTree(server), withOld);

    // The server's own files: a member named like a folder's version file is
    // skipped (the version is raised instead); one naming a registered file
    // refuses the restore, even into the data directory itself.
    makeZip(server.dataDir() + "/versions.zip", {{"version9.ver", "stale"},
                                                 {"treedatalock.dtc", "stale"},
                                                 {"v6data/lockcount.dtc", "stale"},
                                                 {"new.txt", "new"}});
    // The restore succeeds although three of the four members are the server's own: these are
    // passed over and new.txt is still put in place. Restoring the same archive into "/" then
    // tries the places where such files would matter to the server.
    EXPECT_EQ(failureOf(user->restore("/versions.zip", "/target")), "");
    EXPECT_EQ(systemtest::readFile(server.dataDir() + "/target/new.txt"), "new");
    EXPECT_NE(systemtest::readFile(server.dataDir() + "/target/version9.ver"), "stale");
    EXPECT_FALSE(fs::exists(server.dataDir() + "/target/treedatalock.dtc"));
    EXPECT_EQ(failureOf(user->restore("/versions.zip", "/")), "");
    EXPECT_FALSE(fs::exists(server.dataDir() + "/v6data/lockcount.dtc"));
    EXPECT_FALSE(fs::exists(server.dataDir() + "/treedatalock.dtc"));
    EXPECT_EQ(systemtest::readFile(server.dataDir() + "/new.txt"), "new");
    // This file has been in /target since before the first restore and is named by neither
    // successful archive, so restoring into a folder has to leave its other files alone.
    EXPECT_EQ(systemtest::readFile(server.dataDir() + "/target/keep.txt"), "kept");
    const std::string settings = systemtest::readFile(server.dataDir() + "/server_settings.dtc");
    makeZip(server.dataDir() + "/settings.zip", {{"other.txt", "x"}, {"server_settings.dtc", "forged"}});
    // Here the result differs from versions.zip: the settings file is not passed over but stops
    // the whole restore. other.txt comes first in the archive, and its absence shows that nothing
    // was put in place before the refusal.
    EXPECT_NE(failureOf(user->restore("/settings.zip", "/")).find("refused"), std::string::npos);
    EXPECT_EQ(systemtest::readFile(server.dataDir() + "/server_settings.dtc"), settings);
    EXPECT_FALSE(fs::exists(server.dataDir() + "/other.txt"));
}

TEST_F(ArchiveRoad, ServerArchivesPartialArchivesAndTheArchiveCommands) {
    start();
    // Both files hold text that is no archive, so any write to them would show when they are read
    // back below.
    writeFile(server.dataDir() + "/archives/old.zip", "not overwritten");
    writeFile(server.dataDir() + "/taken.zip", "not overwritten");
    auto user = client();
    // Partial: only what the patterns name, a folder with all below it.
    const std::string partial =
        checkedArchive(user->request('F', 4, ArchiveClient::texts({"/proj", "", "a big.bin", ""})));
    // The pattern text "a big.bin" holds two patterns separated by a blank. The set is compared in
    // full: it has the folder entries below "a" but not a/x.lck, so lock files are left out of
    // partial archives as well.
    EXPECT_EQ(membersOf(partial), (std::set<std::string>{"a/", "a/b/", "a/b/c/", "a/b/c/deep.txt", "big.bin"}));
    // "Z" archives everything into the archive directory.
    PacketPtr zipped = user->request('Z', 4, [](dbp_packet* p) {
        ArchiveClient::texts({"all.zip", "/proj"})(p);
        TolvadProtocol::dbp_addIntegerArg(p, 0);
        TolvadProtocol::dbp_addIntegerArg(p, 0);
    });
    EXPECT_EQ(checkedArchive(zipped), server.dataDir() + "/archives/all.zip");
    // Unlike the archives made with 'A' and 'B', one made with 'Z' keeps the lock files.
    EXPECT_TRUE(membersOf(server.dataDir() + "/archives/all.zip").count("lock.dtc"));

    const struct {
        char type;
        std::vector<std::string> texts;
        const char* failure;
    } existing[] = {
        {'B', {"/proj", "", "", "/taken.zip"}, "File exists on server."},
        {'G', {"/proj", "", "*", "", "/taken.zip"}, "File exists on server."},
    };
    // The server closes the connection after this failure, so each case opens its own and then
    // waits for that close.
    for (const auto& c : existing) {
        SCOPED_TRACE(c.type);
        auto one = client();
        EXPECT_EQ(failureOf(one->request(c.type, static_cast<unsigned>(c.texts.size()), ArchiveClient::texts(c.texts))),
                  c.failure);
        EXPECT_TRUE(one->closedByServer());
    }
    auto again = client();
    EXPECT_EQ(failureOf(again->request('Z', 4, [](dbp_packet* p) {
        ArchiveClient::texts({"old.zip", "/proj"})(p);
        TolvadProtocol::dbp_addIntegerArg(p, 0);
        TolvadProtocol::dbp_addIntegerArg(p, 0);
    })),
              "Archive already exists.");
    EXPECT_EQ(systemtest::readFile(server.dataDir() + "/archives/old.zip"), "not overwritten");
    EXPECT_EQ(systemtest::readFile(server.dataDir() + "/taken.zip"), "not overwritten");

    // The commands, each on a connection of its own (a failure ends it).
    auto command = [&](int number, const std::string& name) {
        // Pairs the failure text with the first integer of the reply. Where a command is expected
        // to fail, only the text is compared.
        auto one = client();
        PacketPtr reply = one->command(number, name);
        return std::make_pair(failureOf(reply), testsupport::integerArgument(reply.get(), 0));
    };
    EXPECT_EQ(command(0, "").first, "Unknown server command");
    EXPECT_EQ(command(1, ""), std::make_pair(std::string(), 1));
    // Command 2 tells the archive made with 'Z' above, answered with 201, from a name that does
    // not exist, answered with 2. This check and the one of command 6 depend on all.zip being
    // there, so they must come after that request.
    EXPECT_EQ(command(2, "all.zip"), std::make_pair(std::string(), 201));
    EXPECT_EQ(command(2, "none.zip"), std::make_pair(std::string(), 2));
    EXPECT_EQ(command(6, "all.zip"), std::make_pair(std::string(), 5));
    EXPECT_EQ(command(7, "").first, "Unknown server command");
    EXPECT_EQ(command(9, "").first, "Unknown server command");
    // A work folder belongs to the connection that made it.
    auto owner = client();
    PacketPtr made = owner->command(3, "");
    ASSERT_EQ(failureOf(made), "");
    EXPECT_EQ(testsupport::integerArgument(made.get(), 0), 3);
    const std::string work = testsupport::stringArgument(made.get(), 1);
    EXPECT_EQ(work.rfind("/archives/TMP/sa", 0), 0u) << work;
    EXPECT_TRUE(fs::is_directory(server.dataDir() + work));
    EXPECT_EQ(command(4, work).first, "Invalid path");
    // /proj is a real folder in the data directory but not a work folder, so command 4 must not
    // serve to remove it. The checks below make sure that both folders survived the two refusals.
    EXPECT_EQ(command(4, "/proj").first, "Invalid path");
    EXPECT_TRUE(fs::is_directory(server.dataDir() + work));
    EXPECT_TRUE(fs::is_directory(server.dataDir() + "/proj"));
    PacketPtr removed = owner->command(4, work);
    EXPECT_EQ(failureOf(removed), "");
    EXPECT_EQ(testsupport::integerArgument(removed.get(), 0), 4);
    EXPECT_FALSE(fs::exists(server.dataDir() + work));
}

TEST_F(ArchiveRoad, WithoutAnArchiveDirectoryItsRequestsFail) {
    // The folder "archives" still exists, made by the fixture; what is absent is the environment
    // variable that names it.
    start(false, false);
    auto command = [&](int number) {
        auto one = client();
        PacketPtr reply = one->command(number, "x.zip");
        return std::make_pair(failureOf(reply), testsupport::integerArgument(reply.get(), 0));
    };
    // Commands 1 and 2 still answer without a failure, with 101 in place of the values seen when a
    // directory is configured. Commands 3 to 6 and request 'Z' need the directory and fail.
    EXPECT_EQ(command(1), std::make_pair(std::string(), 101));
    EXPECT_EQ(command(2), std::make_pair(std::string(), 101));
    for (int number : {3, 4, 5, 6}) EXPECT_EQ(command(number).first, "No archive directory is configured") << number;
    auto user = client();
    EXPECT_EQ(failureOf(user->request('Z', 4, [](dbp_packet* p) {
        ArchiveClient::texts({"all.zip", "/proj"})(p);
        TolvadProtocol::dbp_addIntegerArg(p, 0);
        TolvadProtocol::dbp_addIntegerArg(p, 0);
    })),
              "No archive directory is configured");
}

TEST_F(ArchiveRoad, HostileNamesAreRefusedBeforeAnythingStarts) {
    start();
    const std::string canary = fs::path(server.dataDir()).parent_path().string() + "/secret";
    // Lies one level above the data directory, where "/../secret" and its variants would lead if
    // the steps were followed.
    writeFile(canary, "outside");
    writeFile(server.dataDir() + "/archives/in.zip", "zip");
    writeFile(server.dataDir() + "/in.zip", "zip");
    const auto before = dataTree(server);
    // Each request with one hostile name among good ones; names of the
    // archive directory are relative to it, so a name without "/" is good
    // there.
    struct Slot {
        char type;
        std::vector<std::string> texts;
        // The index in `texts` that the loop overwrites with the hostile name; the empty string
        // standing there in the table is only a place for it.
        std::size_t hostile;
        // True where the name is relative to the archive directory, which decides whether the loop
        // leaves out the two names that have no slash.
        bool archiveDirectory;
    };
    const std::vector<Slot> slots = {
        {'A', {"", "", ""}, 0, false},
        {'B', {"", "", "", "/out.zip"}, 0, false},
        {'B', {"/proj", "", "", ""}, 3, false},
        {'F', {"", "", "*", ""}, 0, false},
        {'G', {"", "", "*", "", "/out.zip"}, 0, false},
        {'G', {"/proj", "", "*", "", ""}, 4, false},
        {'R', {"", "/target"}, 0, false},
        {'R', {"/in.zip", ""}, 1, false},
        {'S', {"", "/target"}, 0, false},
        {'L', {"/in.zip", ""}, 1, false},
        {'T', {"", "/target"}, 0, false},
        {'U', {"", "/target", ""}, 0, true},
        {'U', {"in.zip", "", ""}, 1, false},
        {'Z', {"", "/proj"}, 0, true},
        {'Z', {"new.zip", ""}, 1, false},
        {'C', {""}, 0, true},
    };
    for (const char* path : {"/../secret", "\\..\\secret", "/proj/../../secret", "/proj/..", "secret", "../secret",
                             "", "/proj/a\tb", "C:\\secret"}) {
        // Nine names in sixteen slots make 144 rounds, less the six left out below (two names in
        // the three slots of the archive directory). Each round has a connection of its own, since
        // a failure may end it.
        for (const Slot& slot : slots) {
            const std::string name = path;
            if (slot.archiveDirectory && (name == "secret" || name == "C:\\secret")) continue;
            SCOPED_TRACE(std::string(1, slot.type) + " " + std::to_string(slot.hostile) + " " + name);
            std::vector<std::string> texts = slot.texts;
            texts[slot.hostile] = name;
            auto one = client();
            PacketPtr reply;
            if (slot.type == 'R' || slot.type == 'S' || slot.type == 'L' || slot.type == 'T') {
                reply = one->restore(texts[0], texts[1], slot.type);
            } else if (slot.type == 'U') {
                reply = one->request('U', 5, [&](dbp_packet* p) {
                    ArchiveClient::texts(texts)(p);
                    TolvadProtocol::dbp_addInteger64Arg(p, 1);
                    TolvadProtocol::dbp_addIntegerArg(p, 0);
                });
            } else if (slot.type == 'Z') {
                reply = one->request('Z', 4, [&](dbp_packet* p) {
                    ArchiveClient::texts(texts)(p);
                    TolvadProtocol::dbp_addIntegerArg(p, 0);
                    TolvadProtocol::dbp_addIntegerArg(p, 0);
                });
            } else if (slot.type == 'C') {
                // Commands 2, 4 and 5 are tried one by one with the name, each on a new connection
                // for the same reason.
                for (int number : {2, 4, 5}) {
                    auto each = client();
                    EXPECT_NE(failureOf(each->command(number, texts[0])), "") << number;
                }
                // `reply` was not set on this path, so the check after the branches would only see
                // "no reply"; the results were already checked per command.
                continue;
            } else {
                reply = one->request(slot.type, static_cast<unsigned>(texts.size()), ArchiveClient::texts(texts));
            }
            EXPECT_NE(failureOf(reply), "");
        }
    }
    // Both checks run once, after all the rounds: a child started or a file written by one of them
    // would show here, and the trace above no longer tells which.
    EXPECT_TRUE(noChildLeft(server.pid));
    EXPECT_EQ(dataTree(server), before);
    EXPECT_EQ(systemtest::readFile(canary), "outside");
}

TEST_F(ArchiveRoad, ProgramsThatFailOrAreMissingFailTheRequest) {
    start();
    auto standIn = [&](const std::string& name, const std::string& script) {
        // The installed program is a link to the built one where the build is known. Without
        // removing it first, the write would go through the link and replace the build's own
        // program.
        fs::remove(server.programsDir() + "/" + name);
        systemtest::writeFile(server.programsDir() + "/" + name, "#!/bin/sh\n" + script);
        fs::permissions(server.programsDir() + "/" + name, fs::perms::owner_all);
    };
    auto user = client();
    fs::remove(server.programsDir() + "/zip");
    EXPECT_NE(failureOf(user->archive("/proj", "")), "");
    // This program claims success but writes no archive, so the server has to look for the file
    // and not rely on the exit status alone.
    standIn("zip", "exit 0\n");
    EXPECT_EQ(failureOf(user->archive("/proj", "")), "Archive was not created");
    standIn("zip", "exit 3\n");
    EXPECT_NE(failureOf(user->archive("/proj", "")), "");
    writeFile(server.dataDir() + "/archives/a.zip", "zip");
    standIn("unzip", "sleep 5\n");
    const auto began = std::chrono::steady_clock::now();
    auto reader = client();
    EXPECT_NE(failureOf(reader->command(5, "a.zip")), "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    EXPECT_TRUE(noChildLeft(server.pid));
    // The server goes on serving.
    auto after = client();
    EXPECT_EQ(testsupport::integerArgument(after->command(1, "").get(), 0), 1);
}

TEST_F(ArchiveRoad, AnArchiveChildPastItsTimeLimitIsStopped) {
    // Set before start(), because the server gets its environment only when it is started.
    extraEnvironment["TOLVAARCHIVETIMEOUT"] = "1";
    start();
    fs::remove(server.programsDir() + "/zip");
    // A sleep no other test run on this machine starts, so the search below
    // finds only what this server's child started.
    const std::string sleeper = "sleep 60." + std::to_string(::getpid());
    // The script starts the sleep in the background and waits, so the sleep is a child of the
    // shell and not of the server. Stopping the shell alone would leave it running for a minute.
    // With process id 4711 the command is "sleep 60.4711".
    systemtest::writeFile(server.programsDir() + "/zip", "#!/bin/sh\n" + sleeper + " &\nwait\n");
    fs::permissions(server.programsDir() + "/zip", fs::perms::owner_all);
    auto user = client();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(user->archive("/proj", "")), "Archive process timed out");
    // The bound lies well below the 60 seconds of the sleep, so passing it shows that the request
    // was ended by the limit and not by the program.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_TRUE(noChildLeft(server.pid));
    // The program and what it started were stopped together.
    const auto listed = testsupport::runProgram("/usr/bin/pgrep", {"-f", "^" + sleeper + "$"});
    // pgrep prints the ids of the processes whose whole command line matches, so empty output
    // means that no such sleep is left.
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(testsupport::integerArgument(user->command(1, "").get(), 0), 1);
}

TEST_F(ArchiveRoad, AClientLeavingMidRestoreLeavesTheServerServing) {
    start();
    auto user = client();
    const std::string archive = checkedArchive(user->archive("/proj", ""));
    ASSERT_FALSE(archive.empty());
    const std::string name = archive.substr(server.dataDir().size());
    auto leaving = client();
    // Uses sendRequest and not request(), which would wait for the reply; the connection is closed
    // right after sending, while the restore may still be under way. What becomes of /gone is left
    // open.
    leaving->sendRequest('B', 'R', 3, [&](dbp_packet* p) {
        ArchiveClient::texts({name, "/gone"})(p);
        TolvadProtocol::dbp_addInteger64Arg(p, 1);
    });
    leaving->close();
    EXPECT_TRUE(noChildLeft(server.pid));
    // A connection opened before the other one left can still restore the same archive, and
    // completely.
    EXPECT_EQ(failureOf(user->restore(name, "/stayed")), "");
    EXPECT_EQ(treeOf(server.dataDir() + "/stayed"), projectWithoutLocks());
    EXPECT_EQ(user->killServer(), "");
    const systemtest::Ending ending = server.wait();
    // wait() kills a program that does not end in time, and that would be recorded as a signal
    // with `exited` false. The two checks together therefore show that the server ended by itself
    // with status 0.
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0) << server.errText();
}

}  // namespace
