// The data-directory claim against real files and a real listening socket.
#include "server/DataDirectoryClaim.h"

#include "database/DataDirectory.h"
#include "database/TokenStream.h"
#include "general/Date.h"
#include "general/DateText.h"
#include "general/InternedStrings.h"
#include "general/TcpProbe.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

// Serves both as the host name written into claims and as the address where a LoopbackPort can
// answer, so a test decides whether the owner looks alive by listening or not.
const char* const Host = "127.0.0.1";

// A TCP socket bound to a free loopback port; listening when asked.
class LoopbackPort {
public:
    // The address is zeroed, so the port asked for is 0 and the system picks a free one;
    // getsockname then reads back which. The socket stays bound for the object's lifetime, which
    // keeps the number reserved even when nothing listens on it.
    explicit LoopbackPort(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Without this call the port is taken but connection attempts to it are refused, which is
        // how the tests stage an owner that has gone.
        if (listening) listen(fd_, 4);
    }
    ~LoopbackPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

std::string today() {
    date day;
    date_today(&day, false);
    std::string text;
    datetostr(text, &day);
    return text;
}

// The token reader and the data directory are global state, so both are set for each test and put
// back after it. Compression is off because the tests compare the claim file as plain text.
class DataDirectoryClaim : public ::testing::Test {
protected:
    void SetUp() override {
        token_reset();
        token_set_compression(0);
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
    }
    void TearDown() override {
        token_reset();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
    }
    std::string claimFile() const { return dir.file("servdata.dtc"); }
    // Leaves a claim as another server would have: a header line, then host, port and date, each
    // in its own field. Calling it again replaces the earlier claim.
    void writeClaim(const std::string& host, int port, const std::string& day) {
        dir.write("servdata.dtc", "TXTDATA Version:9, Build:97832 servdata servdata servdata Thu Mar 15 14:05:09 2007\n"
                                  " <ServerHost <" + host + "> > \n <ServerPort <" + std::to_string(port) +
                                      "> > \n <Date <" + day + "> > \n");
    }
    // The attempt's result as a text, released.
    static std::string attempt(int port) {
        // Null means the directory was claimed; otherwise the caller owns the text and must
        // release it. The copy is made before the release, and success comes back as an empty
        // string.
        const char* failure = db_exclusive_attempt(Host, port);
        std::string text = failure ? failure : "";
        Str_Delete_Ex(nullptr, failure);
        return text;
    }
    // Skips the header line, which carries the time of writing and so cannot be compared, and
    // drops carriage returns so that the line ending does not matter. In a text without a line
    // feed, find gives npos, adding 1 wraps to 0, and the whole text is kept.
    std::string claimBody() const {
        std::string text = TempDir::read(claimFile());
        std::string body = text.substr(text.find('\n') + 1);
        std::string decoded;
        for (char c : body)
            if (c != '\r') decoded += c;
        return decoded;
    }

    TempDir dir;
};

TEST_F(DataDirectoryClaim, WithoutAClaimTheDirectoryIsClaimed) {
    EXPECT_EQ(attempt(5001), "");
    EXPECT_EQ(claimBody(), " <ServerHost <127.0.0.1> > \n <ServerPort <5001> > \n <Date <" + today() + "> > \n");
    // Only the start of the header is compared, because a date and time follow it; rfind with
    // position 0 matches at the beginning or not at all.
    std::string header = TempDir::read(claimFile()).substr(0, 80);
    EXPECT_EQ(header.rfind("TXTDATA Version:9, Build:97832 servdata servdata servdata ", 0), 0u) << header;
}

TEST_F(DataDirectoryClaim, ClaimsOfOthersAreRefused) {
    // Nothing listens on this port, so the refusals below come from the differing host or port and
    // not from an owner that answers.
    LoopbackPort free(false);
    // The neighbouring port is free.port() + 1, except that 65535 would give 65536, which is no
    // port, so 1 is used there.
    struct Case {
        const char* name;
        std::string host;
        int port;
    } cases[] = {
        {"another port of this host", Host, free.port() + 1 == 65536 ? 1 : free.port() + 1},
        {"another host on this port", "otherhost", free.port()},
    };
    for (const Case& c : cases) {
        writeClaim(c.host, c.port, "01 March 2024");
        // A refused attempt must leave the other server's claim byte for byte as it was.
        std::string before = TempDir::read(claimFile());
        EXPECT_EQ(attempt(free.port()), "Database locked by server " + std::to_string(c.port) + "@" + c.host +
                                            " on 01 March 2024")
            << c.name;
        EXPECT_EQ(TempDir::read(claimFile()), before) << c.name;
    }
}

// With host and port equal to the claim's, the probe decides: an owner that answers keeps the
// directory, while a silent one loses it and the claim gets today's date in place of 01 March
// 2024.
TEST_F(DataDirectoryClaim, StaleClaimIsTakenOverAndALiveOneRefused) {
    LoopbackPort live(true);
    writeClaim(Host, live.port(), "01 March 2024");
    EXPECT_EQ(attempt(live.port()), "Database locked by server " + std::to_string(live.port()) +
                                        "@127.0.0.1 on 01 March 2024");

    LoopbackPort stale(false);  // bound, not listening: nothing answers
    writeClaim(Host, stale.port(), "01 March 2024");
    EXPECT_EQ(attempt(stale.port()), "");
    EXPECT_NE(claimBody().find("<Date <" + today() + ">"), std::string::npos) << "the claim is written anew";
}

TEST_F(DataDirectoryClaim, ALiveOwnerIsFoundWhenTheHostsNameDoesNotResolve) {
    // Names under .invalid are reserved and do not resolve, so a probe by name alone would take a
    // running owner for a dead one.
    const char* const unresolved = "no-such-host.invalid";
    LoopbackPort live(true);
    writeClaim(unresolved, live.port(), "01 March 2024");
    const char* failure = db_exclusive_attempt(unresolved, live.port());
    ASSERT_NE(failure, nullptr) << "the owner listening on every address answers on loopback";
    EXPECT_EQ(std::string(failure), "Database locked by server " + std::to_string(live.port()) + "@" + unresolved +
                                        " on 01 March 2024");
    Str_Delete_Ex(nullptr, failure);

    LoopbackPort stale(false);
    writeClaim(unresolved, stale.port(), "01 March 2024");
    EXPECT_EQ(db_exclusive_attempt(unresolved, stale.port()), nullptr) << "nothing answers: the claim is stale";
}

// The claim file exists but has none of the expected fields. It still locks the directory: the
// port reads as 0, host and date as Unknown, and that does not match the 5001 asking.
TEST_F(DataDirectoryClaim, DamagedClaimFieldsReadAsUnknown) {
    dir.write("servdata.dtc", "TXTDATA Version:9, Build:97832 servdata servdata servdata x\n <Other <1> > \n");
    EXPECT_EQ(attempt(5001), "Database locked by server 0@Unknown on Unknown");
}

// The second attempt uses another port on purpose. Had the claim for 5001 stayed behind, 5002
// would be refused as a different server.
TEST_F(DataDirectoryClaim, QuitRemovesTheClaim) {
    ASSERT_EQ(attempt(5001), "");
    EXPECT_EQ(db_exclusive_quit(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(claimFile()));
    EXPECT_EQ(attempt(5002), "") << "a directory without a claim can be claimed again";
}

// A release deletes the claim file only if this start created it where there was none and the same
// file is still in place. A claim taken over from a stale one stays, and so does one that another
// start has since replaced.
TEST_F(DataDirectoryClaim, AFailedStartReleasesOnlyTheClaimItMade) {
    LoopbackPort free(false);
    struct Case {
        const char* name;
        bool claimedBefore;  // a stale claim of this host and port was there
        bool takenOver;      // another start on the port wrote the claim again
        bool released;
    };
    const Case cases[] = {
        {"made where there was none", false, false, true},
        {"made, then taken over by another start", false, true, false},
        {"taken over from a stale claim", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one directory, so the claim left by the row before has to go first.
        std::filesystem::remove(claimFile());
        if (c.claimedBefore) writeClaim(Host, free.port(), "01 March 2024");
        ASSERT_EQ(attempt(free.port()), "");
        if (c.takenOver) {
            // The same claim again, put in place as every claim is: a new
            // file renamed over the old one.
            std::filesystem::copy_file(claimFile(), claimFile() + ".new");
            // The new file has the same bytes as the old one, so comparing contents could not tell
            // them apart; what differs is the file behind the name.
            std::filesystem::rename(claimFile() + ".new", claimFile());
        }
        EXPECT_EQ(db_exclusive_release(), nullptr);
        EXPECT_EQ(std::filesystem::exists(claimFile()), !c.released);
    }
}

// A name is resolved as well as a numeric address. A refused connection, an unresolvable name and
// a null host all give false rather than an error.
TEST(TcpProbe, AnswersOnlyWhereSomethingListens) {
    LoopbackPort live(true);
    LoopbackPort closed(false);
    EXPECT_TRUE(tcpPortAnswers("127.0.0.1", static_cast<unsigned short>(live.port()), 1000));
    EXPECT_TRUE(tcpPortAnswers("localhost", static_cast<unsigned short>(live.port()), 1000));
    EXPECT_FALSE(tcpPortAnswers("127.0.0.1", static_cast<unsigned short>(closed.port()), 1000));
    EXPECT_FALSE(tcpPortAnswers("no-such-host.invalid", 80, 1000));
    EXPECT_FALSE(tcpPortAnswers(nullptr, 80, 1000));
}

}  // namespace
