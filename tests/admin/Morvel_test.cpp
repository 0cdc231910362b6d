// The morvel program run as a child: its command-line checks and report
// lines without a server, then its operations against the real tolvad,
// read back from what the server stored.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <utmp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/admin/ScriptedPeer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/TolvadProgram.h"
#include "tests/system/KeyRings.h"

using testsupport::ChildResult;
using testsupport::runProgram;

namespace {

// Runs morvel as a child process and judges it by its exit status, its error output and what the
// server holds afterwards. Command-line tests need no server; the fixture starts a new tolvad for
// each test and puts its address in front of the arguments. Stored options are read from the
// settings file after a run with -K has ended the server. A pseudo-terminal helper covers the
// password prompts, and a scripted peer records the packets where their order on the wire matters.
const char* const Morvel = TOLVA_BINARY_DIR "/morvel";
const char* const Tolvad = TOLVA_BINARY_DIR "/tolvad";

ChildResult morvel(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return runProgram(Morvel, args, env);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MorvelCommandLine, ChecksEndTheRunBeforeAnyConnection) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The last field is a part the error output has to contain, not all of it, so a row may hold a
    // fragment such as "is ambiguous". Port 99999 lies above 65535, the highest TCP port. Without
    // an @ the message depends on the text: "1234" is taken as a port lacking its host, "abc" as
    // lacking a port number.
    const Case cases[] = {
        {{}, 2, "-F- MORVEL: No operation specified\n"},
        {{"-u"}, 2, "-F- MORVEL: Server not specified\n"},
        {{"-u", "-d"}, 2, "-F- MORVEL: Server not specified\n"},
        {{"-d", "128@h", "-u"}, 2, "-F- MORVEL: Illegal port number '128'\n"},
        {{"-d", "99999@h", "-u"}, 2, "-F- MORVEL: Illegal port number '99999'\n"},
        {{"-d", "1234@", "-u"}, 2, "-F- MORVEL: Illegal host name in '1234@'\n"},
        {{"-d", "1234", "-u"}, 2, "-F- MORVEL: Illegal host name in '1234'\n"},
        {{"-d", "abc", "-u"}, 2, "-F- MORVEL: server port number not specified\n"},
        {{"-d", "1234@h", "-serverLogging", "x"}, 2, "-F- MORVEL: serverLogging operation failed : invalid integer argument\n"},
        {{"-d", "1234@h", "-k", "seven"}, 2, "-F- MORVEL: killprocess operation failed : invalid integer argument\n"},
        {{"-d", "1234@h", "-pwvUserFilterLimit", "0"}, 2,
         "-F- MORVEL: pwvUserFilterLimit operation failed : invalid integer argument\n"},
        {{"-d", "1234@h", "-tomcatTimeout", "soon"}, 2,
         "-F- MORVEL: tomcatTimeout operation failed : invalid integer argument\n"},
        {{"-d", "1234@h", "-U", "12"}, 2, "-F- MORVEL: unlock operation failed : invalid argument"},
        {{"-d", "1234@h", "-useHttpCrl", "TRUE"}, 2,
         "-F- MORVEL: useHttpCrl operation failed : invalid argument - acceptable values: true, false\n"},
        {{"-d", "1234@h", "-httpCdpTimeout", "-1"}, 2,
         "-F- MORVEL: httpCdpTimeout operation failed : invalid integer argument\n"},
        {{"-dcn"}, 1, "is ambiguous"},
        {{"-x"}, 1, "-E- TOLVA: unknown command line parameter \"-x\"\n"},
        {{"-h"}, 0, "legal command line parameters"},
        {{"-he"}, 0, "legal command line parameters"},
        {{"-HELP"}, 0, "legal command line parameters"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ChildResult result = morvel(c.args);
        // The status means something only if the child exited by itself, so a crash stops the test
        // here.
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(contains(result.err, c.err)) << result.err;
    }
}

TEST(MorvelCommandLine, NothingListeningAndTheReportFile) {
    testsupport::TempDir dir;
    const std::string at = std::to_string(testsupport::freeLoopbackPort()) + "@127.0.0.1";
    // The stray word belongs to no option and does not stop the run, which still gets as far as
    // the connection.
    ChildResult result = morvel({"stray word", "-d", at, "-u", "-o", dir.file("report")});
    EXPECT_EQ(result.status, 2);
    const std::string line = "-F- MORVEL: Connect operation failed : Server not found\n";
    EXPECT_EQ(testsupport::TempDir::read(dir.file("report")), line);
    // The report file receives a copy: the same line still goes to the error output.
    EXPECT_EQ(result.err, line);

    // The directory "missing" does not exist, so the file cannot be created. The run goes on
    // regardless, and its own failure is still reported on the error output.
    result = morvel({"-d", at, "-u", "-o", dir.file("missing/report")});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "cannot be written")) << result.err;
    EXPECT_TRUE(contains(result.err, line)) << result.err;
}

// The value stored for an option in the server's settings file; "-" when
// none is.
std::string storedOption(const systemtest::TolvadServer& server, const std::string& name) {
    const std::string text = systemtest::readFile(server.dataDir() + "/server_settings.dtc");
    // An option is stored as a name and value pair, and the key runs up to the bracket that opens
    // the value. For tomcatTimeout the text after the key begins with 30>, which yields "30".
    const std::string key = "<OptionName <" + name + "> > <OptionVal <";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return "-";
    const std::size_t start = at + key.size();
    // The value ends at the next closing bracket, so one that itself contained > would come back
    // cut short. If no bracket follows, substr clamps the length and returns the rest of the text.
    return text.substr(start, text.find('>', start) - start);
}

class MorvelAgainstTolvad : public ::testing::Test {
protected:
    void SetUp() override {
        // Uncompressed, so that the test reads back the stored options.
        server.startServing({"-Z", "0"});
        at = std::to_string(server.port) + "@127.0.0.1";
    }
    // Takes the arguments by value because it inserts the server's address in front of them; a
    // test then lists just what it wants done.
    ChildResult run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), {"-d", at});
        return morvel(args, env);
    }
    // Stops the server with morvel's last step, after the others.
    void stopWith(std::vector<std::string> args) {
        args.push_back("-K");
        const ChildResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        // The settings file is read only after the server has ended, so callers may use
        // storedOption once this returns.
        const systemtest::Ending ending = server.wait(30);
        EXPECT_TRUE(ending.exited);
    }

    systemtest::TolvadServer server{Tolvad};
    std::string at;
};

TEST_F(MorvelAgainstTolvad, AConnectAndAuthoriseAloneSaysNothing) {
    // A server that has no password yet accepts whatever is given. The password option alone is
    // enough for a run, whereas an empty command line ends with status 2.
    const ChildResult result = run({"-P", "anything"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const ChildResult users = run({"-u"});
    EXPECT_EQ(users.status, 0);
    EXPECT_TRUE(contains(users.err, "-I- MORVEL: ")) << users.err;
}

TEST_F(MorvelAgainstTolvad, ANewPasswordGuardsTheNextRuns) {
    // Each run is a new process that has to authorise again, so the order of the runs matters: the
    // first sets a password where none was, and the later ones have to present the one then in
    // force.
    ChildResult result = run({"-p", "s3cret"});
    EXPECT_EQ(result.status, 0) << result.err;
    result = run({"-P", "wrong", "-u"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "-F- MORVEL: Authorize operation failed : Invalid password\n");
    // Here the password comes from the environment, with no -P on the command line.
    result = run({"-u"}, {"TOLVAPASSWORD=s3cret"});
    EXPECT_EQ(result.status, 0) << result.err;
    // A dash as the new password means that it is taken from elsewhere, here from
    // TOLVANEWPASSWORD. The old password is still needed to authorise the change.
    result = run({"-p", "-", "-P", "s3cret"}, {"TOLVANEWPASSWORD=n3wer"});
    EXPECT_EQ(result.status, 0) << result.err;
    result = run({"-P", "n3wer", "-u"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(contains(server.logText(), "s3cret"));
    EXPECT_FALSE(contains(server.logText(), "n3wer"));
}

TEST_F(MorvelAgainstTolvad, StepsRunInTableOrderAndTheKillLast) {
    // The order of the arguments differs from the expected order on purpose: -K stands first but
    // runs last, and the timeout is reported before the card authentication that was asked for
    // ahead of it.
    const ChildResult result = run({"-K", "-useCardAuthentication", "-tomcatTimeout", "30", "-qebHost", "WEB.Example",
                                    "-qebPort", "8080", "-qebProtocol", "HTTPS", "-httpCrlCacheSize", "7"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err,
              "-I- MORVEL: The Tomcat timeout has been changed.\n"
              "-I- MORVEL: Card Authentication has been enabled.\n"
              "-I- MORVEL: QEB host has been set\n"
              "-I- MORVEL: QEB port has been set\n"
              "-I- MORVEL: QEB protocol has been set\n"
              "-I- MORVEL: httpCrlCacheSize has been changed\n");
    // Wait for the end of the server before reading its settings file.
    EXPECT_TRUE(server.wait(30).exited);
    EXPECT_EQ(storedOption(server, "tomcatTimeout"), "30");
    EXPECT_EQ(storedOption(server, "useCardAuthentication"), "true");
    // Host and protocol are stored in lower case, whatever case was typed.
    EXPECT_EQ(storedOption(server, "qebHost"), "web.example");
    EXPECT_EQ(storedOption(server, "qebPort"), "8080");
    EXPECT_EQ(storedOption(server, "qebProtocol"), "https");
    EXPECT_EQ(storedOption(server, "httpCrlCacheSize"), "7");
}

TEST_F(MorvelAgainstTolvad, AProtocolAloneSetsTheDefaultPortOfIt) {
    ChildResult result = run({"-qebProtocol", "HTTPS"});
    EXPECT_EQ(result.status, 0) << result.err;
    result = run({"-showCrlOptions"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "-I- MORVEL: CRL options:\n-I- MORVEL:   useHttpCrl = ")) << result.err;
    // With no further steps this sends just the kill, so that the file can be read.
    stopWith({});
    EXPECT_EQ(storedOption(server, "qebProtocol"), "https");
    EXPECT_EQ(storedOption(server, "qebPort"), "443");
}

TEST_F(MorvelAgainstTolvad, AContradictoryPairRunsNeitherAndEndsWithStatusTwo) {
    // The contradiction costs only the pair itself: the timeout step still runs, but the status
    // stays 2 even though that step succeeds.
    const ChildResult result = run({"-dcnEnable", "-dcnDisable", "-tomcatTimeout", "12"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "-E- MORVEL: Error in command line parameters.\n"
              "-I- MORVEL: The Tomcat timeout has been changed.\n");
}

TEST_F(MorvelAgainstTolvad, TheAuthenticationModeIsCheckedByTheServer) {
    ChildResult result = run({"-sssAuthenticationMode", "UserKeys"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "-I- MORVEL: Server side security authentication mode is set.\n");
    result = run({"-sssAuthenticationMode", "Nobody"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "-F- MORVEL: set server side security authentication mode operation failed : "
                                     "Invalid server side security authentication mode."))
        << result.err;
}

TEST(MorvelOverTls, TheHostMustBeTheOneTheCertificateNames) {
    systemtest::TolvadServer server(Tolvad);
    server.startServing(systemtest::secureServerArguments());
    const std::string ring = systemtest::keyRings().file("client.kdb");
    ChildResult result =
        morvel({"-d", std::to_string(server.port) + "@localhost", "-keyDB", ring, "-u"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "-I- MORVEL: ")) << result.err;
    result = morvel({"-d", std::to_string(server.port) + "@127.0.0.1", "-u"}, {"keyDB=" + ring});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "-F- MORVEL: Connect operation failed : ")) << result.err;
    EXPECT_TRUE(contains(result.err, "CN discrepancy")) << result.err;
}

}  // namespace

namespace {

TEST_F(MorvelAgainstTolvad, LocksAndConnectionsOfAnotherClient) {
    testsupport::ServerClient other;
    ASSERT_EQ(other.open(server.port), nullptr);
    ASSERT_EQ(other.connect(false), "");
    ASSERT_EQ(other.lock("/held.dt", true), "");
    // The listings name a connection by this number, and -U and -k take it to pick their target.
    const std::string id = std::to_string(other.connId);
    // Users come before locks, whatever the order asked.
    ChildResult result = run({"-l", "-u"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::size_t user = result.err.find("-I- MORVEL: " + id + ":alice@desk\n");
    const std::size_t lock = result.err.find("-I- MORVEL: " + id + ":/held.dt:");
    EXPECT_NE(user, std::string::npos) << result.err;
    EXPECT_NE(lock, std::string::npos) << result.err;
    // This needs the two checks above: npos is the largest size_t, so a missing lock line would
    // satisfy the comparison.
    EXPECT_LT(user, lock);
    // The unlock names one connection, the kill another: each keeps its own.
    result = run({"-U", id + ":/held.dt", "-k", id});
    EXPECT_EQ(result.status, 0) << result.err;
    // The kill has to show at the other client too, as a connection the server closed.
    EXPECT_TRUE(other.closedByServer(5));
}

// A forced unlock takes the whole lock, however often the client took it:
// the next listing no longer shows it, and another client gets it at once.
TEST_F(MorvelAgainstTolvad, AForcedUnlockFreesTheLockHoweverItWasTaken) {
    using testsupport::ServerClient;
    // Both helpers return an empty string on success and the error text otherwise, so that either
    // can serve as a step in a Way. This one takes the lock through an open in mode "wb", without
    // a lock request.
    auto openForWriting = [](ServerClient& client) {
        return ServerClient::expectSuccess(
            client.call('F', 'O', 4, ServerClient::openArguments("/held.dt", "wb", -1, 0)));
    };
    auto lock = [](ServerClient& client) { return client.lock("/held.dt", true); };
    struct Way {
        const char* name;
        // Carried out in order by one and the same client, so two entries mean that it holds the
        // file twice over.
        std::vector<std::function<std::string(ServerClient&)>> takes;
    };
    const Way ways[] = {
        {"a lock request", {lock}},
        {"two lock requests", {lock, lock}},
        {"an open for writing", {openForWriting}},
        {"a lock request and an open", {lock, openForWriting}},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ServerClient holder;
        ASSERT_EQ(holder.open(server.port), nullptr);
        ASSERT_EQ(holder.connect(false), "");
        for (const auto& take : way.takes) ASSERT_EQ(take(holder), "");
        const std::string id = std::to_string(holder.connId);
        ChildResult result = run({"-l"});
        // The listing line begins alike for all four ways: connection, path, then 1. An ASSERT,
        // because the unlock below would prove nothing without a lock to free.
        ASSERT_TRUE(contains(result.err, "-I- MORVEL: " + id + ":/held.dt:1:")) << result.err;

        // One unlock only, even where the client took the lock twice.
        result = run({"-U", id + ":/held.dt"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        result = run({"-l"});
        EXPECT_EQ(result.status, 0) << result.err;
        // Looks for the path without a connection number, so a lock left with any client would be
        // noticed.
        EXPECT_FALSE(contains(result.err, "/held.dt")) << result.err;

        // Taken at once; a lock still held would have the claim time out.
        ServerClient next;
        ASSERT_EQ(next.open(server.port), nullptr);
        ASSERT_EQ(next.connect(false), "");
        EXPECT_EQ(lock(next), "");
        // The next round uses the same file on the same server and has to find it free.
        EXPECT_EQ(next.unlock("/held.dt", true), "");
    }
}

// A claim that is still waiting is not taken away: its wait ends as every
// wait does, with the server's time-out answer.
TEST_F(MorvelAgainstTolvad, AForcedUnlockLeavesAWaitingClaimToItsTimeOut) {
    using testsupport::ServerClient;
    ServerClient holder;
    ServerClient waiter;
    for (ServerClient* client : {&holder, &waiter}) {
        ASSERT_EQ(client->open(server.port), nullptr);
        ASSERT_EQ(client->connect(false), "");
    }
    // The holder keeps this lock to the end of the test, so the other client's claim can never be
    // granted and has to time out.
    ASSERT_EQ(holder.lock("/held.dt", true), "");
    // Sends the request without waiting for the answer: lock() would return only after the claim
    // had ended, leaving no moment at which to list it as pending.
    ASSERT_EQ(waiter.sendRequest('F', 'L', 2, ServerClient::lockArguments("/held.dt", true)), nullptr);
    ChildResult result = run({"-l"});
    const std::string id = std::to_string(waiter.connId);
    ASSERT_TRUE(contains(result.err, "-I- MORVEL: " + id + ":/held.dt:1:1:pending")) << result.err;
    // Aimed at the waiting connection, not the holder. The run reports success although the claim
    // stays in place.
    result = run({"-U", id + ":/held.dt"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string why;
    // The answer to the request sent above, still outstanding after the forced unlock.
    const TolvadProtocol::PacketPtr answer = waiter.receive(&why, 30);
    ASSERT_TRUE(answer) << why;
    EXPECT_EQ(ServerClient::expectSuccess(answer), "Lock request timed out");
}

// How a run on a pseudo-terminal went: everything the terminal showed, how
// morvel ended, and the terminal afterwards.
struct TerminalRun {
    std::string shown;
    // Stays -1 as well when the terminal could not be opened, so a check for status 0 fails in
    // that case too.
    int status = -1;  // the exit status; -1 when ended by a signal
    int signal = 0;
    bool echoAfter = false;     // the terminal's echo flag after the run
    std::string echoedAfter;    // what a line typed after the run showed
};

// Runs morvel on a pseudo-terminal, writing the bytes `typed` as they are
// once the prompt `prompt` has shown. The terminal's other end stays open
// here, so that the terminal can be read after morvel has ended.
TerminalRun onTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& typed) {
    // Owns the argument texts, the program's name first. It must not change once argv is filled,
    // since argv holds pointers into these strings.
    std::vector<std::string> argvText{Morvel};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    TerminalRun outcome;
    int master = -1;
    int terminal = -1;
    if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return outcome;
    // The child makes the terminal its controlling one, so that a typed Ctrl-C reaches it as an
    // interrupt. It also drops both password variables, since a password from the environment
    // would keep the prompt from showing. Exit codes 126 and 127 mean that morvel was never
    // started.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        if (::login_tty(terminal) != 0) ::_exit(126);
        ::unsetenv("TOLVAPASSWORD");
        ::unsetenv("TOLVANEWPASSWORD");
        ::execv(Morvel, argv.data());
        ::_exit(127);
    }
    // Appends whatever arrives within the time and returns true only if something did. A time-out,
    // an end or an error all give false, so it can serve as a loop condition.
    auto readFor = [master](int milliseconds, std::string& into) {
        pollfd entry{master, POLLIN, 0};
        if (::poll(&entry, 1, milliseconds) != 1) return false;
        char bytes[4096];
        const ssize_t got = ::read(master, bytes, sizeof bytes);
        if (got <= 0) return false;
        into.append(bytes, static_cast<std::size_t>(got));
        return true;
    };
    bool answered = false;
    int raw = 0;
    bool ended = false;
    // At most 30 seconds in all.
    for (int round = 0; round < 300 && !ended; ++round) {
        // This wait sets the pace of the loop: 300 rounds of at most 100 milliseconds make the 30
        // seconds.
        readFor(100, outcome.shown);
        // Searches all the text so far, because the prompt may arrive in pieces. The flag makes
        // sure that the bytes are typed once, although the prompt stays in the text.
        if (!answered && outcome.shown.find(prompt) != std::string::npos) {
            answered = true;
            if (::write(master, typed.data(), typed.size()) < 0) break;
        }
        // Only looks whether morvel has ended, without blocking; the loop has to go on reading, or
        // a child with much to print would stall on a full terminal.
        ended = ::waitpid(pid, &raw, WNOHANG) == pid;
    }
    // A run that overstays is killed and reaped, and then shows up as signal SIGKILL with status
    // -1.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
    }
    // Output written just before the end may still be in the terminal: read on until 100
    // milliseconds pass without any.
    while (readFor(100, outcome.shown)) {
    }
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    termios settings{};
    // Asked of the end that was kept open here, so it shows the state morvel left behind. Settings
    // that cannot be read count as no echo.
    outcome.echoAfter = ::tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    const std::string line = "visible\n";
    // Writing to the master acts as typing. Nobody reads the line, so what comes back is the
    // terminal's own echo, which tests the flag by its effect. Reading stops after half a second
    // of silence.
    if (::write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        while (readFor(500, outcome.echoedAfter)) {
        }
    }
    ::close(terminal);
    ::close(master);
    return outcome;
}

TEST_F(MorvelAgainstTolvad, WithoutAPasswordMorvelAsksOnceWithoutEcho) {
    // A new server has no password, so one is set first for the prompt to be tested against.
    ASSERT_EQ(run({"-p", "t3rminal"}).status, 0);
    // The answer is typed only once, so the status of 0 below also shows that one prompt was
    // enough.
    const TerminalRun typed = onTerminal({"-d", at, "-u"}, "Administrator password: ", "t3rminal\n");
    EXPECT_EQ(typed.status, 0) << typed.shown;
    EXPECT_NE(typed.shown.find("-I- MORVEL: "), std::string::npos) << typed.shown;
    // All that the terminal showed is searched, so an echo at any moment of the run would be
    // found.
    EXPECT_EQ(typed.shown.find("t3rminal"), std::string::npos) << typed.shown;
}

// Ctrl-C at a prompt ends morvel by the interrupt, and the terminal echoes
// again: each prompt in turn.
TEST_F(MorvelAgainstTolvad, EchoComesBackAfterAnInterruptAtAPrompt) {
    ASSERT_EQ(run({"-p", "t3rminal"}).status, 0);
    struct Prompt {
        std::vector<std::string> args;
        const char* prompt;
    };
    // The first row gives no password and stops at the first prompt. The second gives it with -P,
    // so that the run gets past authorising, and asks for the new one by the dash.
    const Prompt prompts[] = {
        {{"-d", at, "-u"}, "Administrator password: "},
        {{"-d", at, "-P", "t3rminal", "-p", "-"}, "New administrator password: "},
    };
    for (const Prompt& p : prompts) {
        SCOPED_TRACE(p.prompt);
        // The byte 3 is Ctrl-C, which the terminal turns into an interrupt. No newline is typed,
        // so the interrupt comes while the prompt is still waiting for the rest of the line.
        const TerminalRun interrupted = onTerminal(p.args, p.prompt, "half\x03");
        EXPECT_NE(interrupted.shown.find(p.prompt), std::string::npos) << interrupted.shown;
        // Morvel has to end by the signal itself; an ordinary exit, with whatever status, would
        // leave this 0.
        EXPECT_EQ(interrupted.signal, SIGINT) << interrupted.shown;
        EXPECT_EQ(interrupted.shown.find("half"), std::string::npos) << interrupted.shown;
        EXPECT_TRUE(interrupted.echoAfter);
        EXPECT_NE(interrupted.echoedAfter.find("visible"), std::string::npos) << interrupted.echoedAfter;
    }
}

TEST_F(MorvelAgainstTolvad, TheServerLogLevelAndNotificationSteps) {
    // Sets the broker and channel for data change notifications but leaves out -dcnEnable, which
    // the refusal further down depends on. The external relationship notifications are a separate
    // switch.
    ChildResult result = run({"-serverLogging", "3", "-dcnBrokerUri", "tcp://127.0.0.1:1", "-dcnChannelName", "changes",
                              "-dcnInfo", "-ernEnable", "-ernInfo"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "-I- MORVEL: The Broker URI for Data Change Notifications has been changed."))
        << result.err;
    EXPECT_TRUE(contains(result.err, "-I- MORVEL: External Relationship Notifications have been enabled."))
        << result.err;
    // The level is checked on the server's side, in its own log, since morvel's success alone
    // would not show that it arrived.
    EXPECT_TRUE(contains(server.logText(), "Logging level set to 3")) << server.logText();
    // Notifications are not enabled: the server refuses to initialise them.
    result = run({"-dcnInit"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "-F- MORVEL: initialize DCN operation failed : You cannot initialize Data "
                                     "Change Notifications if they are disabled."))
        << result.err;
}

// Notifications switched on with no broker to reach: the server answers the
// initialisation 0, and morvel ends with status 2 after its other steps.
TEST(MorvelNotifications, OnWithNoBrokerTheInitialisationFails) {
    systemtest::TolvadServer server(Tolvad);
    // The port was free a moment ago and nothing is started on it, so the broker cannot be
    // reached.
    server.startServing({"-dcnEnable", "-dcnChannelName", "changes", "-dcnBrokerUri",
                         "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort())});
    const ChildResult result =
        morvel({"-d", std::to_string(server.port) + "@127.0.0.1", "-dcnInit", "-tomcatTimeout", "12"});
    EXPECT_EQ(result.status, 2);
    // The failure is printed as an -I- line and does not stop the run: the timeout step still
    // follows, and only the status tells that something went wrong.
    EXPECT_EQ(result.err,
              "-I- MORVEL: Failed to initialize Data Change Notifications.\n"
              "-I- MORVEL: The Tomcat timeout has been changed.\n");
}

// After the kill of the server nothing more is sent: no disconnect.
TEST(MorvelKill, NoDisconnectFollowsTheKill) {
    struct Case {
        std::vector<std::string> args;
        std::string types;  // class and type of every packet after the connect
    };
    // Read the expected text in pairs: AyMAMUAD is Ay, MA, MU, AD. Ay is the challenge answer, AD
    // the disconnect. With -K the last pair is MK and no AD comes after it.
    const Case cases[] = {
        {{"-u"}, "AyMAMUAD"},
        {{"-u", "-K"}, "AyMAMUMK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types);
        std::vector<std::string> args = c.args;
        // The peer claims protocol version 10.7 and answers every request with success, so the
        // kill ends nothing and a disconnect sent after it would still be recorded.
        peertest::AnsweringPeer peer(10, 7);
        args.insert(args.begin(), {"-d", std::to_string(peer.peer.port) + "@127.0.0.1"});
        const ChildResult result = morvel(args);
        EXPECT_EQ(result.status, 0) << result.err;
        std::string types;
        // Appends two characters for each packet, its class and then its type.
        for (const peertest::RawPacket& packet : peer.packets()) types += {packet.packetClass, packet.packetType};
        EXPECT_EQ(types, c.types);
    }
}

// The web-access port and protocol, row by row: each row on a fresh server,
// after the options `before` were stored through morvel.
TEST(MorvelWebAccess, PortAndProtocolRowByRow) {
    struct Row {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> args;
        // The value expected in the settings file; "-" stands for an option that is not stored at
        // all.
        const char* port;
        const char* protocol;
    };
    // An empty port and a missing one differ. An empty port asks for the default of the protocol,
    // given or stored: after https with port 9 it becomes 443. A protocol without a port fills in
    // the default only where none is stored, so a stored 9 stays 9. An empty protocol becomes
    // http, and a port alone leaves the protocol unset.
    const Row rows[] = {
        {"both given", {}, {"-qebPort", "8080", "-qebProtocol", "HTTPS"}, "8080", "https"},
        {"a port and an empty protocol", {}, {"-qebPort", "8080", "-qebProtocol", ""}, "8080", "http"},
        {"both empty", {}, {"-qebPort", "", "-qebProtocol", ""}, "80", "http"},
        {"an empty port with http", {}, {"-qebPort", "", "-qebProtocol", "http"}, "80", "http"},
        {"an empty port with HTTPS", {}, {"-qebPort", "", "-qebProtocol", "HTTPS"}, "443", "https"},
        {"a port alone", {}, {"-qebPort", "8443"}, "8443", "-"},
        {"an empty port after https", {"-qebProtocol", "https", "-qebPort", "9"}, {"-qebPort", ""}, "443", "https"},
        {"an empty port after http", {"-qebProtocol", "http", "-qebPort", "9"}, {"-qebPort", ""}, "80", "http"},
        {"a protocol alone", {}, {"-qebProtocol", "HTTPS"}, "443", "https"},
        {"a protocol alone keeps a stored port", {"-qebPort", "9"}, {"-qebProtocol", "https"}, "9", "https"},
        {"an empty protocol alone", {}, {"-qebProtocol", ""}, "80", "http"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        systemtest::TolvadServer server(Tolvad);
        // Uncompressed again, as storedOption searches the file as plain text.
        server.startServing({"-Z", "0"});
        const std::string at = std::to_string(server.port) + "@127.0.0.1";
        std::vector<std::string> before{"-d", at};
        before.insert(before.end(), row.before.begin(), row.before.end());
        // Rows with nothing to prepare skip this run. For the others it has to succeed, or the row
        // would be tested from the wrong starting state.
        if (!row.before.empty()) {
            ASSERT_EQ(morvel(before).status, 0);
        }
        // The kill goes into the same run as the row's options: it is carried out last, after they
        // have been set.
        std::vector<std::string> args{"-d", at, "-K"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ChildResult result = morvel(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(server.wait(30).exited);
        EXPECT_EQ(storedOption(server, "qebPort"), row.port);
        EXPECT_EQ(storedOption(server, "qebProtocol"), row.protocol);
    }
}

}  // namespace
