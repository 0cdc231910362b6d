// The security monitor over a real broker, answered by the security service
// stand-in: logins, module checks with cached rights, fail-closed outcomes
// (no answer, garbage, an answer for another request), one request for two
// connections, the broker lost and back, and no broker at all.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "database/CachePolicy.h"
#include "database/DataDirectory.h"
#include "database/RelationalQueries.h"
#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "general/ServerTime.h"
#include "security/MonitorConnections.h"
#include "security/ServerSecurityManager.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessagingProbes.h"
#include "tests/support/SecurityServiceStandIn.h"
#include "tests/support/TempDir.h"

namespace {

using ServerSecurity::ServerSecurityManager;
using testsupport::SecurityServiceStandIn;
using Behaviour = SecurityServiceStandIn::Behaviour;

// Connections as the monitor sees them, without a server.
struct FakeConnection {
    int32_t id = 0;
    bool interop = false;
    bool waiting = false;
    // The pointer serves as an identity and is never used as a real Process; the hooks turn it
    // back with fake(). It is the address of this object, so the monitor has to forget the
    // connection before the object goes.
    TolvadProtocol::Process* handle() { return reinterpret_cast<TolvadProtocol::Process*>(this); }
};

// The reverse of handle(). It is valid only for a reference that came from a FakeConnection.
FakeConnection& fake(const TolvadProtocol::Process& process) {
    return *reinterpret_cast<FakeConnection*>(const_cast<TolvadProtocol::Process*>(&process));
}

// Answers the monitor's questions about a connection from the fields of the FakeConnection behind
// the handle. The waiting flag runs the other way: the monitor sets it while a check is undecided,
// and decide() reads it to know whether to run the check again.
class FakeHooks : public ServerSecurity::MonitorConnections {
public:
    int32_t connectionId(const TolvadProtocol::Process& p) override { return fake(p).id; }
    bool isInteropClient(const TolvadProtocol::Process& p) override { return fake(p).interop; }
    std::string hostName(const TolvadProtocol::Process&) override { return "testhost"; }
    std::string userName(const TolvadProtocol::Process&) override { return "osuser"; }
    void setWaitingForMonitor(TolvadProtocol::Process& p, bool waiting) override { fake(p).waiting = waiting; }
    bool isWaitingForMonitor(const TolvadProtocol::Process& p) override { return fake(p).waiting; }
    bool certificateDn(const TolvadProtocol::Process&, std::string&) override { return false; }
    // No lock list here: the guard's lock uses are counted.
    bool addWriteLock(TolvadProtocol::Process& p, const std::string& name) override {
        // The first use of a lock creates the entry with 0, so the count starts at 1.
        ++lockUses[{&p, name}];
        return true;
    }
    const char* removeWriteLock(TolvadProtocol::Process& p, const std::string& name) override {
        // The entry goes at zero, so an empty map means that the uses are balanced. Removing a
        // lock that was never added leaves -1 in the map and shows up as well.
        if (--lockUses[{&p, name}] == 0) lockUses.erase({&p, name});
        return nullptr;
    }
    // Lives in the static hooks object, so counts left by one test are still there in the next.
    std::map<std::pair<TolvadProtocol::Process*, std::string>, int> lockUses;
};

// Static because the monitor keeps the pointer from one test to the next.
FakeHooks& hooks() {
    static FakeHooks registered;
    return registered;
}

void registerFakeHooks() { ServerSecurity::setMonitorConnections(&hooks()); }

// Runs the monitor singleton against a real broker and a scripted service. SetUp writes the files
// and options first, since init connects with them, and TearDown undoes the monitor's state by
// hand, because the singleton outlives the fixture. Checks go through decide(), which plays the
// part of the server's loop.
class BrokerSecurityMonitor : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerFakeHooks(); }

    void SetUp() override {
        broker = &testsupport::BrokerProcess::shared();
        // Points into the fixture's own directory object. It is not an interned string, so
        // TearDown sets it to null and does not delete it.
        db_data_dir = const_cast<char*>(data.path().c_str());
        // The folder m1a.mod is the module that the service is asked about as "1a"; likewise
        // m2b.mod and m3c.mod.
        data.write("db/m1a.mod/item.dat", "x");
        data.write("db/m2b.mod/item.dat", "x");
        data.write("db/m3c.mod/item.dat", "x");
        TolvadProtocol::settings["serverSecurityEnable"] = "True";
        TolvadProtocol::settings["serverSecurityBrokerHost"] = "127.0.0.1";
        TolvadProtocol::settings["serverSecurityBrokerPort"] = std::to_string(broker->port());
        service = std::make_unique<SecurityServiceStandIn>(broker->uri());
        service->users["alice"] = {"secret-pw", "00000000000000a1", false, false, true, false};
        // The key is the user id, a space and the module. Rights 3 are 1 + 2, read and modify.
        // Modules 2b and 3c have no entry, so alice is denied there.
        service->rights["00000000000000a1 1a"] = 3;
        // Has to stay well below the 15 seconds of decide(), or an unanswered request would end as
        // "still waiting" and not as a denial.
        monitor().setAnswerTimeout(2);
        monitor().setRetryGapForTests(1);
        ASSERT_TRUE(monitor().init());
    }
    void TearDown() override {
        // The monitor goes before the service it talks to. Answers still queued are then handled
        // so that the next test does not meet them, and the kill notices drop what the monitor
        // holds for the two connections.
        monitor().dispose();
        service.reset();
        monitor().getMessageProcessor().processAllMessages();
        for (FakeConnection* c : {&first, &second}) monitor().notifyKillProcess(c->handle());
        TolvadProtocol::settings.clear();
        db_data_dir = nullptr;
    }

    static ServerSecurityManager& monitor() { return ServerSecurityManager::getInstance(); }

    // Runs `check` as the loop would: again while its connection waits,
    // handling the broker's answers between runs; bounded.
    static bool decide(FakeConnection& connection, const std::function<bool()>& check, int* runs = nullptr) {
        // A false result with the waiting flag set means undecided, not denied, so the last result
        // is the one that counts. The first run normally sends the request; later runs find the
        // answer that processAllMessages has handled on this thread. A check decided at once gives
        // a run count of 1.
        bool result = check();
        int count = 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (connection.waiting && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            monitor().getMessageProcessor().processAllMessages();
            monitor().getCache().clearExpiredItems();
            result = check();
            ++count;
        }
        if (runs != nullptr) *runs = count;
        EXPECT_FALSE(connection.waiting) << "still waiting";
        return result;
    }

    bool login(FakeConnection& connection, const std::string& user, const std::string& password) {
        return decide(connection, [&] { return monitor().identifyUser(connection.handle(), user, password, false); });
    }

    // error is written on a denial and not cleared by the helper, so a caller that checks it for
    // null has to reset it first.
    bool open(FakeConnection& connection, const std::string& path, const std::string& mode, char*& error) {
        const cachePolicy plain = static_cast<cachePolicy>(0);
        return decide(connection,
                      [&] { return monitor().checkFileOpenRequest(connection.handle(), path, mode, plain, error); });
    }

    testsupport::BrokerProcess* broker = nullptr;
    testsupport::TempDir data;
    std::unique_ptr<SecurityServiceStandIn> service;
    // The id 11 is what the login test expects as procConnId in the requests.
    FakeConnection first{11};
    FakeConnection second{12};
};

TEST_F(BrokerSecurityMonitor, LoginAsksTheServiceAndKeepsThePasswordOutOfTheLog) {
    // Captured from before the first login, so that the search below covers the whole exchange.
    testsupport::CapturedLog log(10);
    EXPECT_FALSE(login(first, "alice", "wrong-pw"));
    EXPECT_TRUE(login(first, "alice", "secret-pw"));
    // A second login asks again: the cached identity proves no password.
    EXPECT_FALSE(login(first, "alice", "wrong-pw"));
    const auto requests = service->recorded();
    // Three logins make three requests, so none was answered from the cache.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.name, "IdentifyUserRequest");
        EXPECT_EQ(request.typeProperty, "SSS");
        EXPECT_TRUE(request.hadReplyTo);
        EXPECT_EQ(request.params.at("procConnId"), "11");
        EXPECT_EQ(request.params.at("type"), "IdentifyFromDnUsernamePass");
    }
    // The second request is the one with the right password. It did travel to the service, so its
    // absence from the log is not for want of use.
    EXPECT_EQ(requests[1].params.at("password"), "secret-pw");
    EXPECT_EQ(log.text().find("secret-pw"), std::string::npos);
}

TEST_F(BrokerSecurityMonitor, AuthenticationModesChooseTheKind) {
    // "Other" matches neither named mode and gives the same kind as the unset option in the test
    // above.
    const std::map<std::string, std::string> kinds{{"UsernamePassword", "IdentifyFromUsernamePass"},
                                                   {"UserKeys", "IdentifyFromDn"},
                                                   {"Other", "IdentifyFromDnUsernamePass"}};
    std::size_t count = 0;
    for (const auto& kind : kinds) {
        // The option takes effect at the next login, without a new init.
        TolvadProtocol::settings["serverSecurityAuthentication"] = kind.first;
        login(first, "alice", "secret-pw");
        // The service's list keeps growing, so the wait is for the total so far and back() is this
        // round's request. The login's outcome does not matter here.
        ASSERT_TRUE(service->waitForRequests(++count));
        EXPECT_EQ(service->recorded().back().params.at("type"), kind.second) << kind.first;
    }
}

TEST_F(BrokerSecurityMonitor, ModuleRightsDecideAndTwoConnectionsShareOneRequest) {
    ASSERT_TRUE(login(first, "alice", "secret-pw"));
    ASSERT_TRUE(login(second, "alice", "secret-pw"));
    char* error = nullptr;
    // Both connections ask before the answer is handled: one request.
    const cachePolicy plain = static_cast<cachePolicy>(0);
    // False here means undecided: the connection waits and no error is set.
    EXPECT_FALSE(monitor().checkFileOpenRequest(first.handle(), "/db/m1a.mod/item.dat", "r", plain, error));
    EXPECT_FALSE(monitor().checkFileOpenRequest(second.handle(), "/db/m1a.mod/item.dat", "r", plain, error));
    EXPECT_TRUE(first.waiting && second.waiting);
    EXPECT_EQ(error, nullptr);
    int runs = 0;
    EXPECT_TRUE(open(first, "/db/m1a.mod/item.dat", "r", error));
    EXPECT_TRUE(decide(second, [&] {
        return monitor().checkFileOpenRequest(second.handle(), "/db/m1a.mod/item.dat", "r", plain, error);
    }, &runs));
    EXPECT_EQ(runs, 1);  // the rights were cached already
    const auto requests = service->recorded();
    // Two logins and a single access check, although both connections asked for the module.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].name, "AccessCheckRequest");
    EXPECT_EQ(requests[2].params.at("resource"), "1a");
    EXPECT_EQ(requests[2].params.at("userId"), "00000000000000a1");

    // Rights 3 grant a change; a module without rights is denied.
    EXPECT_TRUE(open(first, "/db/m1a.mod/item.dat", "w", error));
    EXPECT_FALSE(open(first, "/db/m2b.mod/item.dat", "wb", error));
    EXPECT_STREQ(error, "Access denied");
}

TEST_F(BrokerSecurityMonitor, PrivilegesDecideUserFilesListsAndConfiguration) {
    ASSERT_TRUE(login(first, "alice", "secret-pw"));
    data.write("v6data/users/grouplist.dt", "groups");
    struct Case {
        const char* path;
        const char* mode;
        bool granted;
    };
    // Missing targets of writes are classified too: creating another user's
    // file or the user list is a change like any other.
    for (const Case& c : {Case{"/v6data/users/u00000000000000a1.dt", "w", true},
                          Case{"/v6data/users/u00000000000000b2.dt", "ab", false},
                          Case{"/v6data/users/userlist.dt", "w", false},
                          Case{"\\v6data//users/./grouplist.dt", "a", false},
                          Case{"/v6data/users/grouplist.dt", "r", true},
                          Case{"/server_settings.dt", "wb", false}}) {
        // The fourth path reaches grouplist.dt through a backslash, a double slash and a "." step,
        // so it has to be normalised before it can be recognised and refused. The same file is
        // open to reads, as the fifth case shows.
        char* error = nullptr;
        EXPECT_EQ(open(first, c.path, c.mode, error), c.granted) << c.path << " " << c.mode;
        // An error text comes with a denial and stays away from a grant.
        EXPECT_EQ(error != nullptr, !c.granted) << c.path;
    }
}

// Follows a guarded write through its steps: the open is granted, prepareGuard keeps the content,
// the client writes, the begin calls tie the guard to file 4, and the finalize calls decide. The
// loop ends it once by a refusal and once by the connection going away in between.
TEST_F(BrokerSecurityMonitor, AGuardedUserFileWriteIsUndoneWhenRefusedOrLeftUndecided) {
    ASSERT_TRUE(login(first, "alice", "secret-pw"));
    const std::string own = "/v6data/users/u00000000000000a1.dt";
    data.write("v6data/users/u00000000000000a1.dt", "committed");
    const cachePolicy plain = static_cast<cachePolicy>(0);
    for (bool endsUndecided : {false, true}) {
        char* error = nullptr;
        ASSERT_TRUE(open(first, own, "w", error));
        // Must come before the write below, because the backup takes the content the file has at
        // this moment.
        ASSERT_TRUE(monitor().prepareGuard(first.handle(), own, "w", plain, error));
        data.write("v6data/users/u00000000000000a1.dt", "not a user file");  // the client's write
        monitor().checkModuleIxModifyBegin(first.handle(), own, "w", 4, plain);
        monitor().checkUserFileModifyBegin(first.handle(), own, "w", 4, plain);
        if (endsUndecided) {
            // The connection ends before any finalize call; an undecided write has to be undone
            // just like a refused one.
            monitor().notifyKillProcess(first.handle());
        } else {
            // The module check has no objection, since this is not a module file; the refusal
            // comes from the user file check after it.
            EXPECT_TRUE(monitor().checkModuleIxModifyFinalize(first.handle(), 4, error));
            // The write marked the cached users out of date: the decision
            // may wait for a refresh of the user.
            EXPECT_FALSE(decide(first, [&] { return monitor().checkUserFileModifyFinalize(first.handle(), 4, error); }));
            EXPECT_STREQ(error, "Access denied");
        }
        // Both endings must restore the content, and the next line checks that the backup file is
        // gone as well.
        EXPECT_EQ(testsupport::TempDir::read(data.file("v6data/users/u00000000000000a1.dt")), "committed");
        EXPECT_NE(::access(data.file("v6data/users/u00000000000000a1.dt.orig").c_str(), F_OK), 0);
        if (!endsUndecided) {
            EXPECT_TRUE(hooks().lockUses.empty()) << "the guard's lock use was given back";
        }
        // The next round needs an identified user, whichever way this one ended.
        ASSERT_TRUE(login(first, "alice", "secret-pw"));
    }
    // A write of another file is not guarded: its close is confirmed.
    char* error = nullptr;
    // File 9 was never given to a begin call, so there is no guard to decide.
    EXPECT_TRUE(monitor().checkUserFileModifyFinalize(first.handle(), 9, error));
}

// While a guarded write is undecided the interop client's plain reads of the
// file go to the guard's backup, which holds the content before the write,
// whatever cache policy the read names; after the decision they do not.
TEST_F(BrokerSecurityMonitor, TheInteropClientReadsTheBackupOfAnUndecidedGuardedWrite) {
    ASSERT_TRUE(login(first, "alice", "secret-pw"));
    // The second field marks the connection as the interop client, whose paths the monitor
    // redirects.
    FakeConnection interop{13, true};
    const std::string own = "/v6data/users/u00000000000000a1.dt";
    data.write("v6data/users/u00000000000000a1.dt", "committed");
    // The name with "c" appended is the file that a write with policy 1 goes to. The two contents
    // differ so that the test can tell which backup was read.
    data.write("v6data/users/u00000000000000a1.dtc", "committed through the cache");
    auto redirected = [&](const char* mode, int policy, int& policyAfter) {
        // The monitor may put another string in place of the path, so it gets an interned one, and
        // the string deleted afterwards is whatever path then holds.
        char* path = Str_Save_Ex(nullptr, own.c_str());
        policyAfter = policy;
        monitor().updatePathWithBackupFilename(interop.handle(), mode, policyAfter, path);
        std::string result = path;
        Str_Delete_Ex(nullptr, path);
        return result;
    };
    struct Guard {
        const char* mode;
        int policy;
        const char* backupSuffix;
        const char* content;
    };
    // The guard's policy picks the backup: a "w" with policy 0 keeps u00000000000000a1.dt.orig, an
    // "ab" with policy 1 keeps u00000000000000a1.dtc.orig.
    for (const Guard& guard : {Guard{"w", 0, ".orig", "committed"}, Guard{"ab", 1, "c.orig", "committed through the cache"}}) {
        const auto policy = static_cast<cachePolicy>(guard.policy);
        char* error = nullptr;
        ASSERT_TRUE(monitor().prepareGuard(first.handle(), own, guard.mode, policy, error)) << guard.mode;
        monitor().checkUserFileModifyBegin(first.handle(), own, guard.mode, 4, policy);
        for (int readPolicy : {0, 1}) {
            int policyAfter = -1;
            const std::string path = redirected("r", readPolicy, policyAfter);
            EXPECT_EQ(path, own + guard.backupSuffix) << guard.mode << " read policy " << readPolicy;
            // The redirected path already names the exact backup file, so the policy comes back as
            // 0 even when the read asked for 1.
            EXPECT_EQ(policyAfter, 0);
            // Drops the leading slash, since the directory helper takes names relative to the data
            // directory.
            EXPECT_EQ(testsupport::TempDir::read(data.file(path.substr(1))), guard.content);
        }
        int policyAfter = -1;
        EXPECT_EQ(redirected("rb", 0, policyAfter), own) << "only the mode \"r\" is redirected";
        EXPECT_TRUE(monitor().checkModuleIxModifyFinalize(first.handle(), 4, error));
        // The outcome is ignored: granted or refused, the guard is decided and the redirection
        // must end.
        decide(first, [&] { return monitor().checkUserFileModifyFinalize(first.handle(), 4, error); });
        EXPECT_EQ(redirected("r", 0, policyAfter), own) << "decided: " << guard.mode;
        ASSERT_TRUE(login(first, "alice", "secret-pw"));
    }
    // interop is local to this test, so the monitor must forget its address before it goes out of
    // scope.
    monitor().notifyKillProcess(interop.handle());
}

TEST_F(BrokerSecurityMonitor, TheInteropClientLocksUnderBackupNamesWhileACheckWaits) {
    ASSERT_TRUE(login(first, "alice", "secret-pw"));
    FakeConnection interop{13, true};
    // Passes a single lock name, interned because the monitor may replace it, and returns the name
    // the client would then lock or unlock.
    auto redirect = [&](bool unlock, const char* name) {
        char* interned = Str_Save_Ex(nullptr, name);
        monitor().updateFileLockNamesWithBackups(interop.handle(), unlock, interned, 1);
        std::string result = interned;
        Str_Delete_Ex(nullptr, interned);
        return result;
    };
    EXPECT_EQ(redirect(false, "/db/m3c.mod/item.dat.lck"), "/db/m3c.mod/item.dat.lck") << "no check waits";
    // Without an answer the check below stays undecided, and that is the state in which names are
    // redirected.
    service->setBehaviour("AccessCheckRequest", Behaviour::Never);
    char* error = nullptr;
    const cachePolicy plain = static_cast<cachePolicy>(0);
    EXPECT_FALSE(monitor().checkFileLockRequest(first.handle(), "/db/m3c.mod/item.dat.lck", error));
    ASSERT_TRUE(first.waiting);
    // The backslash spelling still matches the waiting check, and the result has forward slashes
    // with ".orig" in front of ".lck".
    EXPECT_EQ(redirect(false, "/db/m3c.mod\\item.dat.lck"), "/db/m3c.mod/item.dat.orig.lck");
    // The unlock has to name the same lock that was taken, so it is redirected like the lock
    // before it.
    EXPECT_EQ(redirect(true, "/db/m3c.mod/item.dat.lck"), "/db/m3c.mod/item.dat.orig.lck") << "its unlock too";
    // The first unlock used up the redirection, so a second one keeps its name although the check
    // still waits.
    EXPECT_EQ(redirect(true, "/db/m3c.mod/item.dat.lck"), "/db/m3c.mod/item.dat.lck") << "once";
    // The interop client itself is never checked.
    EXPECT_TRUE(monitor().checkFileOpenRequest(interop.handle(), "/db/m3c.mod/item.dat", "w", plain, error));
    monitor().notifyKillProcess(interop.handle());
}

// The rules by user privileges, resource kind and access: each row's outcome
// for a plain user, a manager, a user-list editor and a user whose password
// must be changed ("*" in a path is the user's own id).
TEST_F(BrokerSecurityMonitor, RulesDecideByPrivilegesResourceAndAccess) {
    struct Account {
        const char* name;
        const char* id;
        bool mayManage;
        bool mayEditUserList;
        bool expired;
        // A sum of access bits: 3 is 1 + 2, 31 is all bits from 1 to 16, and 0 grants nothing.
        int moduleRights;
    };
    // The order must match the columns of Row::granted, which are read by the same index.
    const Account accounts[] = {{"plain", "00000000000000c3", false, false, false, 3},
                                {"manager", "00000000000000d4", true, false, false, 31},
                                {"editor", "00000000000000e5", false, true, false, 0},
                                {"expired", "00000000000000f6", false, false, true, 31}};
    const std::string other = "00000000000000a1";
    // The files that the rows read have to exist. Both the user's own file and its "w" companion
    // are written for each account in the loop below.
    data.write("v6data/config.dt", "config");
    data.write("v6data/users/userlist.dt", "users");
    data.write("v6data/users/grouplist.dt", "groups");
    data.write("v6data/users/u" + other + ".dt", "other");
    data.write("db/m1a.mod/module.dt", "module");
    for (const Account& account : accounts) {
        service->users[account.name] = {"pw", account.id, account.mayManage, account.mayEditUserList, false,
                                        account.expired};
        service->rights[std::string(account.id) + " 1a"] = account.moduleRights;
        data.write(std::string("v6data/users/u") + account.id + ".dt", "own");
        data.write(std::string("v6data/users/w") + account.id + ".dt", "history");
    }
    struct Row {
        const char* path;
        const char* mode;
        bool granted[4];  // plain, manager, editor, expired
    };
    // The manager may write the configuration and another user's file but not the lists, and the
    // editor the reverse. The expired user keeps its own files yet loses the module despite rights
    // 31, while the editor loses it for having rights 0.
    const Row rows[] = {
        {"/v6data/config.dt", "w", {false, true, false, false}},
        {"/v6data/config.dt", "r", {true, true, true, true}},  // a read of it is no protected access
        {"/v6data/users/userlist.dt", "a", {false, false, true, false}},
        {"/v6data/users/grouplist.dt", "wb", {false, false, true, false}},
        {"/v6data/users/userlist.dt", "rb", {true, true, true, true}},
        {"/v6data/users/u*.dt", "w", {true, true, true, true}},
        {"/v6data/users/w*.dt", "ab", {true, true, true, true}},
        {"/v6data/users/u*.dt", "r", {true, true, true, true}},
        {"/v6data/users/u00000000000000a1.dt", "w", {false, true, false, false}},
        {"/v6data/users/u00000000000000a1.dt", "r", {false, true, false, false}},
        {"/db/m1a.mod/item.dat", "w", {true, true, false, false}},
        {"/db/m1a.mod/item.dat", "r", {true, true, false, false}},
        {"/db/m1a.mod/module.dt", "r", {true, true, true, true}},  // reads of its own file are not asked
    };
    for (std::size_t a = 0; a < 4; ++a) {
        const Account& account = accounts[a];
        // A new connection for each account, with ids 31 to 34, so that no login carries over.
        FakeConnection connection{static_cast<int32_t>(31 + a)};
        ASSERT_TRUE(login(connection, account.name, "pw")) << account.name;
        for (const Row& row : rows) {
            std::string path = row.path;
            const std::size_t star = path.find('*');
            // Puts the account's own id in place of the star, so one row means a different file
            // for each user.
            if (star != std::string::npos) path.replace(star, 1, account.id);
            char* error = nullptr;
            EXPECT_EQ(open(connection, path, row.mode, error), row.granted[a])
                << account.name << " " << path << " " << row.mode;
            EXPECT_EQ(error != nullptr, !row.granted[a]) << account.name << " " << path;
        }
        // Rights 3 grant Read and Modify but not Control; 31 grant every
        // access; an expired password denies the module whatever its rights.
        const ServerSecurity::Resource module("1a", ServerSecurity::Resource::NODE, "");
        for (int access : {1, 2, 4, 16}) {
            const auto type = static_cast<IAccessControl::AccessType>(access);
            // All asked bits must be present: for rights 3, access 2 gives 3 & 2 = 2 and is
            // granted, access 4 gives 0 and is denied.
            const bool expected = !account.expired && (account.moduleRights & access) == access;
            // A single call is enough here, without decide(), because the opens above have already
            // brought the module's rights into the cache.
            EXPECT_EQ(monitor().checkAccessRights(connection.handle(), module, "FileOpen", type) ==
                          ServerSecurity::Granted,
                      expected)
                << account.name << " access " << access;
        }
        // The connection ends with this round of the loop, so the monitor has to drop its address
        // first.
        monitor().notifyKillProcess(connection.handle());
    }
}

// An expired password denies without a denial line; other denials are logged.
TEST_F(BrokerSecurityMonitor, AnExpiredPasswordDeniesWithoutALogLine) {
    service->users["expired"] = {"pw", "00000000000000f6", false, false, false, true};
    data.write("v6data/config.dt", "config");
    struct Case {
        const char* user;
        const char* password;
        bool logged;
    };
    for (const Case& c : {Case{"expired", "pw", false}, Case{"alice", "secret-pw", true}}) {
        FakeConnection connection{41};
        ASSERT_TRUE(login(connection, c.user, c.password));
        // Made after the login, so that the text holds the lines of the open alone.
        testsupport::CapturedLog log(10);
        char* error = nullptr;
        // Both users are refused, alice for lack of the privilege and the other for the expired
        // password; the log line is the difference under test.
        EXPECT_FALSE(open(connection, "/v6data/config.dt", "w", error));
        EXPECT_EQ(log.text().find("Access denied.") != std::string::npos, c.logged) << c.user;
        monitor().notifyKillProcess(connection.handle());
    }
}

// A relational command as the hooks read it: its module and its author.
struct FakeCommand {
    std::string module;
    std::string author;  // empty: names none
};

// The reverse of the cast in the test below. It holds only for commands made from a FakeCommand.
const FakeCommand& fakeCommand(const relationaldb::Command& command) {
    return *reinterpret_cast<const FakeCommand*>(&command);
}

TEST_F(BrokerSecurityMonitor, QueriesNeedTheModuleRightAndTheirOwnAuthor) {
    // Both readers must be in place before verifyCommand runs, because the command pointers of
    // this test are really FakeCommand objects.
    TolvadProtocol::setModuleIndexReader([](const relationaldb::Command& command, std::string& module) {
        module = fakeCommand(command).module;
        return true;
    });
    TolvadProtocol::setAuthorReader([](const relationaldb::Command& command, std::string& userId) {
        userId = fakeCommand(command).author;
        // False tells the monitor that the command names no author, and then the module right
        // alone decides.
        return !userId.empty();
    });
    ASSERT_TRUE(login(first, "alice", "secret-pw"));
    struct Case {
        FakeCommand command;
        bool granted;
    };
    // Naming oneself as author changes nothing, naming another user denies even with the module
    // right, and module 2b fails for want of rights.
    for (const Case& c : {Case{{"1a", ""}, true}, Case{{"1a", "00000000000000a1"}, true},
                          Case{{"1a", "00000000000000b2"}, false}, Case{{"2b", ""}, false}}) {
        auto* command = reinterpret_cast<relationaldb::Command*>(const_cast<FakeCommand*>(&c.command));
        char* error = nullptr;
        EXPECT_EQ(decide(first, [&] { return monitor().verifyCommand(first.handle(), command, error); }), c.granted)
            << c.command.module << " " << c.command.author;
        EXPECT_EQ(error != nullptr, !c.granted);
    }
    char* error = nullptr;
    // A null command must be refused before the readers see it, since they read through the
    // reference.
    EXPECT_FALSE(monitor().verifyCommand(first.handle(), nullptr, error));
    EXPECT_STREQ(error, "Access denied");
    // The readers are process-wide and TearDown does not reset them.
    TolvadProtocol::setModuleIndexReader(nullptr);
    TolvadProtocol::setAuthorReader(nullptr);
}

TEST(SecurityMonitorAllowList, ListedAddressesOnlyAndFingerprintsInAnyCase) {
    testsupport::TempDir data;
    db_data_dir = const_cast<char*>(data.path().c_str());
    ServerSecurityManager::setResolverForTests([](const std::string& name) {
        // A forged reverse name would resolve here; only entries count.
        return name == "interop.example" ? std::set<std::string>{"10.1.2.3"} : std::set<std::string>{name};
    });
    ServerSecurityManager& monitor = ServerSecurityManager::getInstance();
    // No list file exists yet, so nothing is allowed. The file written next takes effect without
    // any call to reload it.
    EXPECT_FALSE(monitor.secureInterop("127.0.0.1", "")) << "the loopback only when listed";
    // Covers what the parser has to cope with: leading blanks, a comment after an entry, an empty
    // line, a line with nothing but a comment, and a carriage return at the end.
    data.write("whitelist.dat", "  interop.example # the interop server\n\n# nothing\nAB:CD:EF\n127.0.0.1\r\n");
    EXPECT_TRUE(monitor.secureInterop("10.1.2.3", ""));
    EXPECT_TRUE(monitor.secureInterop("127.0.0.1", ""));
    EXPECT_FALSE(monitor.secureInterop("10.1.2.4", ""));
    // The address is null, so the fingerprint alone decides, and it matches in lower case.
    EXPECT_TRUE(monitor.secureInterop(nullptr, "ab:cd:ef"));
    // The beginning of a listed fingerprint is no match, and neither is the empty one on the next
    // line, although the file has an empty line.
    EXPECT_FALSE(monitor.secureInterop(nullptr, "AB:CD"));
    EXPECT_FALSE(monitor.secureInterop(nullptr, ""));
    EXPECT_EQ(::access(data.file("allowlist.dat").c_str(), F_OK), 0) << "the legacy name is renamed";
    ServerSecurityManager::setResolverForTests(nullptr);
    db_data_dir = nullptr;
}

TEST_F(BrokerSecurityMonitor, UnansweredGarbledAndMisdirectedAnswersDenyAtTheDeadline) {
    // The service stays silent, sends something unreadable, or answers another request. None of
    // these may pass for an answer, so each login ends at the answer timeout, well inside the 10
    // seconds allowed here.
    for (Behaviour behaviour : {Behaviour::Never, Behaviour::Garbage, Behaviour::OtherRequest}) {
        service->setBehaviour("IdentifyUserRequest", behaviour);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(login(first, "alice", "secret-pw")) << static_cast<int>(behaviour);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    service->setBehaviour("IdentifyUserRequest", Behaviour::Answer);
    // The failed rounds leave nothing behind: the same connection logs in as soon as the service
    // answers again.
    ASSERT_TRUE(login(first, "alice", "secret-pw"));
    service->setBehaviour("AccessCheckRequest", Behaviour::Never);
    char* error = nullptr;
    // No earlier check in this test asked about module 3c, so there are no cached rights to fall
    // back on.
    EXPECT_FALSE(open(first, "/db/m3c.mod/item.dat", "r", error));
    EXPECT_STREQ(error, "Access denied");
}

TEST_F(BrokerSecurityMonitor, ABrokerLostDeniesAndTheLinkComesBackAfterTheGap) {
    ASSERT_TRUE(login(first, "alice", "secret-pw"));
    service.reset();
    broker->stop();
    // The consumer's failure queues a restart, which cannot connect.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The restart is carried out by processAllMessages on this thread, so the test has to keep
    // calling it for the monitor to notice the loss.
    while (monitor().isInitialised() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        monitor().getMessageProcessor().processAllMessages();
    }
    EXPECT_FALSE(monitor().isInitialised());
    char* error = nullptr;
    // Alice does have rights to this module, but nobody can be asked, and that counts as a denial.
    EXPECT_FALSE(open(first, "/db/m1a.mod/item.dat", "r", error));
    EXPECT_STREQ(error, "Access denied");

    broker->start();
    // A new service starts without rights, so they are set again. No user is needed, because the
    // connection's earlier login is still valid; rights 1 are enough for the read.
    service = std::make_unique<SecurityServiceStandIn>(broker->uri());
    service->rights["00000000000000a1 1a"] = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the retry gap
    error = nullptr;
    // Nothing calls init here: the link has to come back through the check itself and the loop in
    // decide().
    EXPECT_TRUE(open(first, "/db/m1a.mod/item.dat", "r", error));
    EXPECT_TRUE(monitor().isInitialised());
}

TEST(SecurityMonitorWithoutBroker, StartsAtOnceAndDenies) {
    registerFakeHooks();
    TolvadProtocol::settings["serverSecurityEnable"] = "True";
    TolvadProtocol::settings["serverSecurityBrokerHost"] = "127.0.0.1";
    // A port that nothing listens on, so that connecting is refused.
    TolvadProtocol::settings["serverSecurityBrokerPort"] = std::to_string(testsupport::freeLoopbackPort());
    ServerSecurityManager& monitor = ServerSecurityManager::getInstance();
    // The singleton may still be connected from an earlier test.
    monitor.dispose();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(monitor.init());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    FakeConnection connection{21};
    // Called once, without decide(): with no link there is nothing to wait for, so the refusal has
    // to come at once.
    EXPECT_FALSE(monitor.identifyUser(connection.handle(), "alice", "secret-pw", false));
    char* error = nullptr;
    EXPECT_FALSE(monitor.checkFileLockRequest(connection.handle(), "/db/m1a.mod/item.dat.lck", error));
    EXPECT_STREQ(error, "Access denied");
    TolvadProtocol::settings.clear();
}

}  // namespace
