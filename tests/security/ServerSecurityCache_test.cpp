// The access cache on a test clock: rights and their expiry, users, and the
// matching of answers to the requests that wait for them.
#include "security/ServerSecurityCache.h"

#include <gtest/gtest.h>

#include <string>

#include "general/ServerTime.h"
#include "tests/support/CapturedLog.h"

namespace {

using ServerSecurity::Resource;
using ServerSecurity::ServerSecurityCacheTimed;
using ServerSecurity::ServerSecurityMessage;
using ServerSecurity::User;
using testsupport::CapturedLog;

// Counted in the captured log, so it has to equal the cache's own wording letter for letter. A
// change of the text in only one place makes the counts below fail.
const char* const Unmatched = "Corresponding request couldn't be find for response.";
// Seconds. The tests give each moment as an offset from it, so Start + 31 is 31 seconds after the
// first entry.
constexpr int64_t Start = 1700000000;

// Each test gets its own cache, but ServerTime is shared by the process. SetUp therefore resets it
// before installing the test clock, and time moves only when a test assigns to clock.
class ServerSecurityCacheTest : public testing::Test {
protected:
    void SetUp() override {
        ServerTime::reset();
        ServerTime::setTimeSource([this] { return clock; });
    }
    // The time source holds a pointer to this fixture. The reset drops it before the fixture is
    // destroyed; otherwise a later time reading would go through a dangling pointer.
    void TearDown() override { ServerTime::reset(); }

    int64_t clock = Start;
    // The 30 is the lifetime in seconds. An entry of exactly that age stays and one of 31 seconds
    // goes.
    ServerSecurityCacheTimed cache{30};
    const Resource module{"1f", Resource::NODE, ""};
};

// Tells only whether rights are held for the user; their value is dropped. Tests that care about
// the value call getUserRights themselves.
bool has(const ServerSecurityCacheTimed& cache, const Resource& resource, const std::string& user) {
    int rights = 0;
    return cache.getUserRights(resource, user, rights);
}

// A resource's rights expire together. B's rights on module arrive at Start + 20 and are only 11
// seconds old at Start + 31, yet they go with A's, which are 31 seconds old. The other resource
// counts from its own arrival at Start + 20 and so lasts until Start + 51.
TEST_F(ServerSecurityCacheTest, RightsExpirePerResourceFromTheirOldestArrival) {
    cache.addUserRights(module, "A", 3);
    clock = Start + 20;
    cache.addUserRights(module, "B", 31);
    const Resource other{"2a", Resource::NODE, ""};
    cache.addUserRights(other, "A", 1);

    clock = Start + 30;
    cache.clearExpiredItems();
    EXPECT_TRUE(has(cache, module, "A"));
    EXPECT_TRUE(has(cache, module, "B"));
    clock = Start + 31;
    cache.clearExpiredItems();
    EXPECT_FALSE(has(cache, module, "A"));
    EXPECT_FALSE(has(cache, module, "B"));
    EXPECT_TRUE(has(cache, other, "A"));
    clock = Start + 51;
    cache.clearExpiredItems();
    EXPECT_FALSE(has(cache, other, "A"));
}

TEST_F(ServerSecurityCacheTest, ASystemClockSetBackKeepsNoRightsLonger) {
    cache.addUserRights(module, "A", 3);
    // The source falls back by an hour. Were ages taken from it directly, the rights would seem to
    // lie in the future and would stay for more than an hour.
    clock = Start - 3600;  // the server clock goes on from where it was
    for (int turn = 0; turn < 60; ++turn) {
        // The reading is made for its effect: the server time sees the jump back once and then
        // steps of one second. After 60 turns it must have reached at least Start + 31, which is
        // past the lifetime of the rights.
        ServerTime::timestamp();
        clock += 1;
    }
    cache.clearExpiredItems();
    EXPECT_GE(ServerTime::timestamp(), Start + 31);
    EXPECT_FALSE(has(cache, module, "A"));
}

// The display name is no part of the key. The second call therefore finds the entry of the first,
// replaces rights 3 by 31 and keeps the display name that came first. The same name with type LOCK
// is another resource.
TEST_F(ServerSecurityCacheTest, RightsAreKeyedByNameAndType) {
    cache.addUserRights(Resource{"1f", Resource::NODE, "Module One"}, "A", 3);
    cache.addUserRights(Resource{"1f", Resource::NODE, "Renamed"}, "A", 31);
    int rights = 0;
    EXPECT_TRUE(cache.getUserRights(module, "A", rights));
    EXPECT_EQ(rights, 31);
    EXPECT_EQ(cache.getUpdatedResource(module).displayName, "Module One");
    EXPECT_FALSE(has(cache, Resource{"1f", Resource::LOCK, ""}, "A"));
    EXPECT_FALSE(has(cache, module, "B"));
    // A resource the cache does not hold comes back as it was given, display name included.
    EXPECT_EQ(cache.getUpdatedResource(Resource{"9", Resource::LOCK, "given"}).displayName, "given");

    cache.addUserRights(module, "B", 1);
    cache.removeUserRights(module, "A");
    EXPECT_FALSE(has(cache, module, "A"));
    EXPECT_TRUE(has(cache, module, "B"));
    cache.removeUserRights(module, "B");
    // The resource went with its last user.
    EXPECT_EQ(cache.getUpdatedResource(module).displayName, "");
    cache.addUserRights(module, "A", 1);
    cache.removeResource(module);
    EXPECT_FALSE(has(cache, module, "A"));
}

TEST_F(ServerSecurityCacheTest, Users) {
    User untouched;
    untouched.username = "untouched";
    // A failed lookup must leave the caller's object alone, which the name set beforehand shows.
    // Marking users in the still empty cache has to be harmless too.
    EXPECT_FALSE(cache.getUser(5, untouched));
    EXPECT_EQ(untouched.username, "untouched");
    cache.markUsersAsOutDated();

    User alice;
    alice.username = "alice";
    alice.userId = "0123456789abcdef";
    alice.userClass = 4;
    alice.identified = alice.upToDate = alice.mayArchive = true;
    cache.addUpdateUser(5, alice);
    // Marking clears upToDate and nothing else: the user stays in the cache with identity, class
    // and archive right.
    cache.markUsersAsOutDated();
    User got;
    ASSERT_TRUE(cache.getUser(5, got));
    EXPECT_FALSE(got.upToDate);
    EXPECT_TRUE(got.identified);
    EXPECT_TRUE(got.mayArchive);
    EXPECT_EQ(got.userClass, 4);
    EXPECT_EQ(got.userId, alice.userId);
    cache.removeUser(5);
    EXPECT_FALSE(cache.getUser(5, got));
    EXPECT_STREQ(Resource::typeName(Resource::PASSWORD_HISTORY), "PASSWORD_HISTORY");
    // Numbers past the known types and below zero both give a text, so a caller can log any type
    // number without checking it first.
    EXPECT_STREQ(Resource::typeName(9), "UNKNOWN");
    EXPECT_STREQ(Resource::typeName(-1), "UNKNOWN");
}

// Two requests built here are equivalent if the connection is the same. The directory time is a
// parameter because it must not count in that comparison, while each request still gets an id of
// its own.
ServerSecurityMessage identifyRequest(const std::string& connection, int dirTime) {
    ServerSecurityMessage request(ServerSecurity::MT_IDENTIFY_USER_REQUEST);
    request.addParam("type", ServerSecurity::MST_IU_USERNAME_PASS);
    request.addParam("procConnId", connection);
    request.addParam("username", "alice");
    request.addParamInt("lastDirUpdateTime", dirTime);
    return request;
}

// The responseId is the id of the request being answered. Parameters that a kind of answer needs
// besides it, such as procConnId, are added by the caller.
ServerSecurityMessage answer(const char* kind, int responseId) {
    ServerSecurityMessage response(kind);
    response.addParamInt("responseId", responseId);
    return response;
}

// The lists compare requests by content, but an answer is matched by the id of the copy that was
// kept. So the second copy counts as waiting although only the first can be answered, and the
// answer to the first serves both.
TEST_F(ServerSecurityCacheTest, EquivalentRequestsShareOneEntryAndTheirAnswer) {
    const ServerSecurityMessage first = identifyRequest("7", 1);
    const ServerSecurityMessage again = identifyRequest("7", 2);
    cache.addToWaitingList(first);
    cache.addToWaitingList(again);
    EXPECT_TRUE(cache.isInWaitingList(again));
    EXPECT_FALSE(cache.isInWaitingList(identifyRequest("8", 1)));

    // The second copy was not kept: its id names nothing.
    CapturedLog log;
    ServerSecurityMessage late = answer(ServerSecurity::MT_IDENTIFY_USER_RESPONSE, again.getId());
    late.addParam("procConnId", "7");
    cache.addToProcessedList(late);
    EXPECT_EQ(log.count(Unmatched), 1);
    EXPECT_TRUE(cache.isInWaitingList(first));

    ServerSecurityMessage response = answer(ServerSecurity::MT_IDENTIFY_USER_RESPONSE, first.getId());
    response.addParam("procConnId", "7");
    // The type of an identify answer is not compared with that of the request; this text differs
    // from MST_IU_USERNAME_PASS and the answer is still filed.
    response.addParam("type", "whatever the service writes");
    response.addParamInt("identified", 1);
    cache.addToProcessedList(response);
    EXPECT_EQ(log.count(Unmatched), 1);
    EXPECT_FALSE(cache.isInWaitingList(first));
    EXPECT_TRUE(cache.isInProcessedList(again));
    std::string identified;
    EXPECT_TRUE(cache.getResponse(again).getParamValue("identified", identified));
    EXPECT_EQ(identified, "1");
    cache.removeFromProcessedList(again);
    EXPECT_FALSE(cache.isInProcessedList(first));
    // An answer can be taken only while it is filed. Callers have to ask isInProcessedList first,
    // since getResponse throws for a request without one.
    EXPECT_THROW(cache.getResponse(first), std::out_of_range);
}

// Two requests wait while six answers arrive, each wrong in one respect. Each must be logged once
// and must leave both requests waiting, so that a stray answer cannot use up the place of the real
// one.
TEST_F(ServerSecurityCacheTest, AnswersForAnotherRequestAreNotFiled) {
    const ServerSecurityMessage identify = identifyRequest("7", 1);
    const ServerSecurityMessage save(ServerSecurity::MT_SAVE_PWV_USER_REQUEST);
    cache.addToWaitingList(identify);
    cache.addToWaitingList(save);

    struct Case {
        const char* what;
        ServerSecurityMessage response;
    };
    ServerSecurityMessage otherConnection = answer(ServerSecurity::MT_IDENTIFY_USER_RESPONSE, identify.getId());
    otherConnection.addParam("procConnId", "8");
    ServerSecurityMessage noConnection = answer(ServerSecurity::MT_IDENTIFY_USER_RESPONSE, identify.getId());
    ServerSecurityMessage wrongKind = answer(ServerSecurity::MT_SIGN_PWV_USERS_RESPONSE, save.getId());
    ServerSecurityMessage otherId = answer(ServerSecurity::MT_SAVE_PWV_USER_RESPONSE, save.getId() + 100);
    ServerSecurityMessage request = answer(ServerSecurity::MT_SAVE_PWV_USER_REQUEST, save.getId());
    ServerSecurityMessage noResponseId(ServerSecurity::MT_SAVE_PWV_USER_RESPONSE);
    const Case cases[] = {{"another connection", otherConnection}, {"no connection", noConnection},
                          {"another kind", wrongKind},             {"another id", otherId},
                          {"a request", request},                  {"no responseId", noResponseId}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        cache.addToProcessedList(c.response);
        EXPECT_EQ(log.count(Unmatched), 1);
        EXPECT_TRUE(cache.isInWaitingList(identify));
        EXPECT_TRUE(cache.isInWaitingList(save));
        EXPECT_FALSE(cache.isInProcessedList(identify));
        EXPECT_FALSE(cache.isInProcessedList(save));
    }
    // The right answer is still accepted after all the wrong ones. This kind needs only the
    // matching id and no procConnId.
    cache.addToProcessedList(answer(ServerSecurity::MT_SAVE_PWV_USER_RESPONSE, save.getId()));
    EXPECT_TRUE(cache.isInProcessedList(save));
}

ServerSecurityMessage accessRequest(const std::string& resource, const std::string& type, const std::string& user) {
    ServerSecurityMessage request(ServerSecurity::MT_ACCESS_CHECK_REQUEST);
    request.addParam("type", type);
    request.addParam("resource", resource);
    request.addParam("userId", user);
    request.addParamInt("lastDirUpdateTime", 0);
    return request;
}

// Resource, type and userId repeat the request and must agree with it for a match. Rights and name
// are the content of the answer.
ServerSecurityMessage accessAnswer(int responseId, const std::string& resource, const std::string& type,
                                   const std::string& user) {
    ServerSecurityMessage response = answer(ServerSecurity::MT_ACCESS_CHECK_RESPONSE, responseId);
    response.addParam("resource", resource);
    response.addParam("type", type);
    response.addParam("userId", user);
    response.addParamInt("rights", 31);
    response.addParam("name", "Module");
    return response;
}

TEST_F(ServerSecurityCacheTest, AnAccessAnswerRemovesOnlyTheRequestItAnswers) {
    const ServerSecurityMessage request = accessRequest("1f", "FileOpen", "A");
    cache.addToWaitingList(request);
    const int id = request.getId();
    // The first three differ from the request in one of resource, type and user, and the fourth in
    // the id alone. The fifth has the right id but none of the three values, and the last is of
    // another kind.
    const ServerSecurityMessage wrong[] = {
        accessAnswer(id, "2a", "FileOpen", "A"), accessAnswer(id, "1f", "FileLock", "A"),
        accessAnswer(id, "1f", "FileOpen", "B"), accessAnswer(id + 1, "1f", "FileOpen", "A"),
        answer(ServerSecurity::MT_ACCESS_CHECK_RESPONSE, id), answer(ServerSecurity::MT_SAVE_PWV_USER_RESPONSE, id),
    };
    for (const ServerSecurityMessage& response : wrong) {
        CapturedLog log;
        EXPECT_FALSE(cache.removeFromWaitingList(response));
        EXPECT_EQ(log.count(Unmatched), 1);
        EXPECT_TRUE(cache.isInWaitingList(request));
    }
    EXPECT_TRUE(cache.removeFromWaitingList(accessAnswer(id, "1f", "FileOpen", "A")));
    EXPECT_FALSE(cache.isInWaitingList(request));
    // The same answer a second time finds nothing waiting, so a repeated delivery is not taken as
    // new.
    EXPECT_FALSE(cache.removeFromWaitingList(accessAnswer(id, "1f", "FileOpen", "A")));
}

// The waiting list and the filed answers age separately. The first request waits from Start, and
// the answer is filed at Start + 10, so they pass 30 seconds at Start + 31 and Start + 41.
TEST_F(ServerSecurityCacheTest, WaitingRequestsAndUntakenAnswersGoAfterTheTimeOut) {
    const ServerSecurityMessage unanswered = accessRequest("1f", "FileOpen", "A");
    const ServerSecurityMessage answered = identifyRequest("7", 0);
    cache.addToWaitingList(unanswered);
    clock = Start + 10;
    cache.addToWaitingList(answered);
    ServerSecurityMessage response = answer(ServerSecurity::MT_IDENTIFY_USER_RESPONSE, answered.getId());
    response.addParam("procConnId", "7");
    cache.addToProcessedList(response);  // filed at Start + 10

    clock = Start + 30;
    EXPECT_EQ(cache.clearExpiredItems(), 0u);
    EXPECT_TRUE(cache.isInWaitingList(unanswered));
    clock = Start + 31;
    EXPECT_EQ(cache.clearExpiredItems(), 1u) << "a dropped waiting request is told";
    EXPECT_FALSE(cache.isInWaitingList(unanswered));
    EXPECT_TRUE(cache.isInProcessedList(answered));

    // Sent again later, the request waits its own full time.
    cache.addToWaitingList(unanswered);
    clock = Start + 41;
    cache.clearExpiredItems();
    EXPECT_FALSE(cache.isInProcessedList(answered));
    EXPECT_TRUE(cache.isInWaitingList(unanswered));
    // The request was added again at Start + 31, so it is 31 seconds old here. At Start + 41 it
    // was only 10 seconds old and had to stay.
    clock = Start + 62;
    cache.clearExpiredItems();
    EXPECT_FALSE(cache.isInWaitingList(unanswered));

    cache.setAnswerTimeout(5);
    cache.addToWaitingList(answered);
    // Added at Start + 62, the request is now 6 seconds old, one more than the new limit of 5.
    clock = Start + 68;
    cache.clearExpiredItems();
    EXPECT_FALSE(cache.isInWaitingList(answered));

    // One forgotten (refused at its connection's deadline) is told once by
    // the next expiry, and its entry is passed over.
    cache.addToWaitingList(unanswered);
    cache.forgetWaitingRequest(unanswered);
    // Forgetting a request that no longer waits must not count again: the expiry below tells 1,
    // not 2.
    cache.forgetWaitingRequest(unanswered);
    EXPECT_FALSE(cache.isInWaitingList(unanswered));
    EXPECT_EQ(cache.clearExpiredItems(), 1u);
    // The forgotten request was added at Start + 68 and would be 12 seconds old now, well past the
    // limit of 5. A count here would mean that it was told twice.
    clock = Start + 80;
    EXPECT_EQ(cache.clearExpiredItems(), 0u);
}

}  // namespace
