// The data change notifications without a broker: a producer whose broker
// does not answer (state 2) stores every text in the cache file of a
// temporary data directory, where the tests read them back; the reconnect
// on the server clock, the cache's bounds and crash safety, the texts built
// from cache-commit descriptions, and the summaries.
#include "security/DataChangeNotifications.h"

#include "database/DataDirectory.h"
#include "database/ItemVersion.h"
#include "database/ServerOptions.h"
#include "database/TokenKeywords.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "general/InternedStrings.h"
#include "general/ServerTime.h"
#include "security/XmlLibrary.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/MessagingProbes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dcn = DataChangeNotifications;
using testsupport::CapturedLog;
using testsupport::TempDir;

namespace {

// Counts the occurrences of `part` in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes behind the match just found, so matches do not overlap: "aa" is counted
    // once in "aaa". `part` must not be empty, because an empty match would not move `at` on and
    // the loop would not end.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Gives each test its own data directory, captured log and settable clock. The notification state,
// the settings, the data directory name and the time source lie outside the fixture and outlive a
// test, so SetUp and TearDown both clear the notification state and the settings.
class Notifications : public testing::Test {
protected:
    void SetUp() override {
        // The lambda reads the member `clock` through `this`, so a test moves time by changing
        // that member. It must not outlive the fixture, which is why TearDown resets the time
        // source.
        ServerTime::setTimeSource([this] { return clock; });
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        dcn::resetForTests();
        TolvadProtocol::settings.clear();
    }
    void TearDown() override {
        dcn::resetForTests();
        TolvadProtocol::settings.clear();
        // Frees the string SetUp saved; the pointer is then cleared so that nothing after the test
        // reads the freed name.
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
        ServerTime::reset();
    }

    // A producer whose broker does not answer: state 2; then the cache.
    void startFailed() {
        // The port is chosen at run time, so the broker URI differs from call to call. A test that
        // needs it has to ask for it through getNotificationSettings.
        dcn::createDcnProducer("tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()), "changes");
        // A failing ASSERT leaves only this helper, not the test that called it; the test then
        // goes on without initDcnData having run.
        ASSERT_EQ(dcn::getDcnEnableState(), dcn::DcnFailed);
        dcn::initDcnData();
    }

    std::string cache() const {
        // A missing file and an empty one both read as the empty string, so a comparison with ""
        // does not tell whether the file was created.
        const std::string name = dir.file("dcnCache");
        return std::filesystem::exists(name) ? TempDir::read(name) : std::string();
    }

    // The description a client hands over with a cache commit.
    static std::string description(const std::function<void(TokenWriter&)>& entries) {
        std::string text;
        TokenWriter writer(text, nullptr);
        // The entries are wrapped between the T_DcnMessages keyword and its end token; the
        // callback writes what stands between them.
        writer.writeLn(T_DcnMessages);
        entries(writer);
        writer.writeEndToken();
        // The writer is closed before `text` is returned, and the string close() hands back is
        // released without being checked.
        Str_Delete_Ex(nullptr, writer.close());
        return text;
    }
    // The text the description gives, as stored; empty when none was.
    std::string built(const std::string& descriptionText) {
        const std::string before = cache();
        std::string body = descriptionText;
        TokenReader reader(body, nullptr);
        testsupport::taken(dcn::sendDcn(reader));
        const std::string after = cache();
        // A record is the text with "<" before it and ">" and a line feed behind it, three
        // characters more than the text. With an empty cache, "<<a/>>\n" has 7 characters, so the
        // text is the 7 - 0 - 3 = 4 characters from position 1, "<a/>". Growth of three or less
        // means that no text was stored.
        if (after.size() <= before.size() + 3) return std::string();
        return after.substr(before.size() + 1, after.size() - before.size() - 3);
    }

    TempDir dir;
    CapturedLog log{10};
    int64_t clock = ::time(nullptr) + 86400;  // ahead of the clock the log already read
};

TEST_F(Notifications, AFailedProducerReconnectsOnlyAfterSixtySecondsOfTheServerClock) {
    startFailed();
    const std::string attempt = "Initialising message producer 'Data Change Notifications'";
    EXPECT_EQ(occurrences(log.text(), attempt), 1u);

    // Exactly sixty seconds are not enough; the attempt is made at the first send after more than
    // sixty, here at 61. A send in between goes straight to the cache.
    clock += 60;
    EXPECT_EQ(dcn::sendDcn("<a/>"), nullptr);
    EXPECT_EQ(occurrences(log.text(), attempt), 1u) << "stored without a connect";
    clock += 1;
    // The same sending through the std::string overload, while the line above used the const char*
    // one. The failed reconnect does not lose the text: it is stored as well.
    dcn::sendDcn(std::string("<b/>"));
    EXPECT_EQ(occurrences(log.text(), attempt), 2u);
    EXPECT_EQ(dcn::getDcnEnableState(), dcn::DcnFailed);

    // A system clock set back an hour does not hold the next attempt off for
    // an hour: the server clock goes on from where it was, at four fifths of
    // the rate while it catches up.
    clock -= 3600;
    dcn::sendDcn("<c/>");
    EXPECT_EQ(occurrences(log.text(), attempt), 2u);
    // At four fifths of the rate, 100 seconds of the system clock advance the server clock by 80,
    // which is more than the sixty needed since the second attempt.
    clock += 100;
    dcn::sendDcn("<d/>");
    EXPECT_EQ(occurrences(log.text(), attempt), 3u);

    // The records stand in the order of sending, whether or not a send tried to reconnect first.
    EXPECT_EQ(cache(), "<<a/>>\n<<b/>>\n<<c/>>\n<<d/>>\n");
    EXPECT_EQ(dcn::getNumberOfFailedDcns(), 4);
    EXPECT_NE(log.text().find("DCN not sent, stored to the cache:<a/>"), std::string::npos);
}

TEST_F(Notifications, NothingIsSentOrStoredWithoutAProducerOrForBlankTexts) {
    dcn::initDcnData();
    EXPECT_FALSE(dcn::areDcnsEnabled());
    // The result is null although the text was dropped, so a null result does not mean that a text
    // was sent or stored.
    EXPECT_EQ(dcn::sendDcn("<a/>"), nullptr);
    EXPECT_EQ(cache(), "");

    startFailed();
    EXPECT_TRUE(dcn::areDcnsEnabled());
    // The cast makes this the const char* overload with a null pointer. Blank texts are passed to
    // both overloads, and none of them may raise the count of failed notifications.
    dcn::sendDcn(static_cast<const char*>(nullptr));
    dcn::sendDcn("");
    dcn::sendDcn(" \t\n ");
    dcn::sendDcn(std::string("   "));
    EXPECT_EQ(cache(), "");
    EXPECT_EQ(dcn::getNumberOfFailedDcns(), 0);
}

TEST_F(Notifications, TextsOutsideTheCacheBoundsAreLoggedAndNotStored) {
    startFailed();
    // The count is compared before a text is added, so a bound of 2 lets three records in: they
    // are stored at counts 0, 1 and 2, and the fourth is refused at count 3.
    dcn::setMaxDcnsToCacheForTests(2);
    for (const char* text : {"<1/>", "<2/>", "<3/>", "<4/>"}) dcn::sendDcn(text);
    EXPECT_EQ(cache(), "<<1/>>\n<<2/>>\n<<3/>>\n") << "stored while the count is at most the bound";
    EXPECT_EQ(occurrences(log.text(), "DCN not sent, cache overflow: please restart the broker"), 1u);
    // With the bound still at 2 the cache would count as full, and the refusals below could come
    // from that instead of from the size or the brackets.
    dcn::setMaxDcnsToCacheForTests(100000);

    const std::string before = cache();
    // The tags take 3 + 4 = 7 characters, so filling with the bound less 6 gives a text one byte
    // over it, the smallest that must be refused.
    const std::string large = "<x>" + std::string(dcn::MaxStoredTextBytes - 6, 'a') + "</x>";
    ASSERT_EQ(large.size(), dcn::MaxStoredTextBytes + 1);
    dcn::sendDcn(large);
    EXPECT_NE(log.text().find("its text of 4194305 bytes is over the bound"), std::string::npos);
    // Equal numbers of brackets are not enough: "<a>>x<" has two of each, but its second ">"
    // closes a bracket that was not open. The depth must not fall below zero on the way and must
    // be zero at the end.
    for (const char* unbalanced : {"<a", "a>", "<a>>x<", "><"}) dcn::sendDcn(unbalanced);
    EXPECT_EQ(occurrences(log.text(), "its brackets do not balance"), 4u);
    EXPECT_EQ(cache(), before);
    EXPECT_EQ(dcn::getNumberOfFailedDcns(), 3);
}

TEST_F(Notifications, TheCountFollowsTheWholeRecordsAndATornLastRecordIsCut) {
    struct Case {
        const char* file;
        int records;
        const char* kept;
    };
    // `kept` is the whole file after initDcnData. What follows the last complete record is cut
    // when it is an unfinished one, while a missing final line feed alone costs nothing.
    const Case cases[] = {
        {"<<a/>>\n<<b\n/>>\n", 2, "<<a/>>\n<<b\n/>>\n"},       // a line feed inside a record
        {"<<a/>>\nx<<b/>>\n", 3, "<<a/>>\nx<<b/>>\n"},        // a stray character is a record of its own
        {"<<a/>>\n<<b/>>", 2, "<<a/>>\n<<b/>>"},              // no final newline
        {"<<a/>>\n<<b/>>\n<<c/", 2, "<<a/>>\n<<b/>>\n"},      // torn by a crash
        {"<<a", 0, ""},
        {"", 0, ""},
    };
    // All cases share one fixture, without a reset between them. The counts therefore also show
    // that initDcnData sets the count anew: adding up would give 5 in the second case instead of
    // 3.
    for (const Case& c : cases) {
        dir.write("dcnCache", c.file);
        // A new cache file left behind must be removed and not taken over, whatever state the
        // cache itself is in.
        dir.write("dcnCache.new", "<left by a crash>");
        dcn::initDcnData();
        EXPECT_EQ(dcn::getNumberOfFailedDcns(), c.records) << c.file;
        EXPECT_EQ(cache(), c.kept) << c.file;
        EXPECT_FALSE(std::filesystem::exists(dir.file("dcnCache.new")));
    }
    // The log gathers the messages of all six cases. Two of them end in an unfinished record,
    // "<<c/" and "<<a"; the empty file does not count as torn.
    EXPECT_EQ(occurrences(log.text(), "The notification cache ended in a torn record"), 2u);
}

TEST_F(Notifications, AnAppendKilledAtAnyMomentLeavesOnlyWholeRecords) {
    startFailed();
    const std::string text = "<dcmessage>" + std::string(20000, 'n') + "</dcmessage>";
    // The child gets a copy of the notification state and of the fixture, so its appends reach the
    // shared file but not the parent's count. The parent learns of them only through initDcnData
    // below.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must not leave this loop: it would go on with the rest of the test and later
        // run the destructors of its copy of the fixture, on the directory the parent still uses.
        for (;;) dcn::sendDcn(text);
    }
    while (cache().size() < 40 * text.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up an append in
    // progress.
    kill(child, SIGKILL);
    // Waits until the child is gone; until then it could still append while the parent reads and
    // cuts the file.
    waitpid(child, nullptr, 0);

    dcn::initDcnData();
    const std::string record = "<" + text + ">\n";
    const std::string kept = cache();
    // A size that is a multiple of the record's shows that no part of a record is left; the loop
    // further down then compares the contents one by one.
    ASSERT_EQ(kept.size() % record.size(), 0u);
    const int records = static_cast<int>(kept.size() / record.size());
    EXPECT_GE(records, 40);
    EXPECT_EQ(dcn::getNumberOfFailedDcns(), records);
    for (int i = 0; i < records; ++i) ASSERT_EQ(kept.compare(i * record.size(), record.size(), record), 0) << i;

    // An append after the recovery must begin right behind the last whole record, and the count
    // must go on from the number found in the file.
    dcn::sendDcn("<after/>");
    EXPECT_EQ(cache(), kept + "<<after/>>\n");
    EXPECT_EQ(dcn::getNumberOfFailedDcns(), records + 1);
}

TEST_F(Notifications, SummariesTellTheStateAndAPendingRestart) {
    struct Case {
        bool producer;
        const char* enabled;
        const char* uri;
        const char* channel;
        const char* summary;
    };
    const std::string failedStart = "Data Change Notifications are currently enabled but not sending (Broker URI = '";
    // Each row sets what is running against the settings for the next start. The restart line
    // appears where the two differ, be it in the switch, the URI or the channel. An empty switch
    // counts as off, "True" and "true" both as on, and switching on with a URI or channel missing
    // asks for the missing option. "URI" stands for the URI the producer was really started with.
    const Case cases[] = {
        {false, "", "", "", "Data Change Notifications are currently disabled."},
        {false, "False", "", "", "Data Change Notifications are currently disabled."},
        {false, "True", "tcp://h:1", "",
         "Data Change Notifications are currently disabled.\nThere is a server restart pending.\n"
         "Set ChannelName option before restart."},
        {false, "true", "", "c",
         "Data Change Notifications are currently disabled.\nThere is a server restart pending.\n"
         "Set BrokerUri option before restart."},
        {true, "True", "URI", "changes", "', Channel Name = 'changes')."},
        {true, "False", "URI", "changes", "', Channel Name = 'changes').\nThere is a server restart pending."},
        {true, "True", "tcp://other:1", "changes",
         "', Channel Name = 'changes').\nThere is a server restart pending."},
    };
    for (const Case& c : cases) {
        dcn::resetForTests();
        std::string uri;
        if (c.producer) {
            startFailed();
            bool erns = false;
            dcn::DcnEnableState state{};
            std::string channel;
            dcn::getNotificationSettings(erns, state, uri, channel);
        }
        // The settings are written after the producer has started, so they act like options
        // changed while the server runs.
        TolvadProtocol::settings["dcnEnabled"] = c.enabled;
        TolvadProtocol::settings["dcnBrokerUri"] = std::string(c.uri) == "URI" ? uri : c.uri;
        TolvadProtocol::settings["dcnChannelName"] = c.channel;
        // With a producer, the row holds only the end of the summary, as the URI in the middle
        // contains a port known only at run time. Without one, the row holds all of it.
        const std::string expected = c.producer ? failedStart + uri + c.summary : c.summary;
        EXPECT_EQ(dcn::getDcnSettingsSummary(), expected) << c.enabled << " " << c.uri;
    }

    // The same comparison for the external relationship notifications, which have just a switch:
    // the restart line appears when the running state and the setting disagree.
    const struct {
        bool on;
        const char* value;
        const char* summary;
    } erns[] = {
        {false, "False", "External Relationship Notifications are currently disabled."},
        {false, "", "External Relationship Notifications are currently disabled."},
        {false, "True",
         "External Relationship Notifications are currently disabled.\nThere is a server restart pending."},
        {true, "True", "External Relationship Notifications are currently enabled."},
        {true, "False", "External Relationship Notifications are currently enabled.\nThere is a server restart pending."},
    };
    for (const auto& e : erns) {
        dcn::resetForTests();
        if (e.on) dcn::enableErns();
        TolvadProtocol::settings["ernEnabled"] = e.value;
        EXPECT_EQ(dcn::getErnSettingsSummary(), e.summary) << e.value;
    }
}

// ---- Texts built from descriptions ----

void entry(TokenWriter& writer, const char* keyword, const std::vector<std::pair<const char*, std::string>>& values) {
    // The values are written in the order given, which is why they come as a list of pairs: the
    // reader refuses some orders, as the dropped cases below show.
    writer.writeLn(keyword);
    for (const auto& value : values) writer.writeStringLn(value.first, value.second);
    writer.writeEndToken();
}

TEST_F(Notifications, DescriptionsGiveTheirExactTextsAndAdvanceTheVersions) {
    startFailed();
    // Writing a file creates the directory without a version file in it, so the first container
    // meets a directory that has no version yet.
    dir.write("proj/keep", "");
    dir.write("users/keep", "");
    const std::string stamp = std::to_string(clock);
    struct Case {
        const char* what;
        std::function<void(TokenWriter&)> entries;
        std::string text;
    };
    // The cases run in this order on one data directory, and their sequences build on each other.
    // "/proj" gives 2 in the first case, 3 in the second, 4 and 5 in the third; a container case
    // added or moved here changes the numbers after it.
    const Case cases[] = {
        {"only Directory and Uri, no version file",
         [](TokenWriter& w) { entry(w, T_DcnContainer, {{T_Directory, "/proj"}, {T_Uri, "u1"}}); },
         "<dcmessage><dc uri=\"u1\" ersSequence=\"00000002\" workingSet=\"\" ersTimestamp=\"" + stamp +
             "\" ><invalidation name=\"\" /></dc></dcmessage>"},
        {"a link query with empty contexts, empty link and view changes",
         [](TokenWriter& w) {
             // Empty values are not all treated alike: empty contexts still give an empty
             // ConfigContexts element, while empty link and view changes give no element. Contexts
             // are accepted here because the working set names a link query.
             entry(w, T_DcnContainer,
                   {{T_Directory, "/proj"}, {T_Uri, "u2"}, {T_Name, "n"}, {T_WorkingSet, "ws LinkQuery"},
                    {T_DcnConfigurationContexts, ""}, {T_LinkChanges, ""}, {T_ViewChanges, ""}});
         },
         "<dcmessage><dc uri=\"u2\" ersSequence=\"00000003\" workingSet=\"ws LinkQuery\" ersTimestamp=\"" + stamp +
             "\" ><invalidation name=\"n\" /><ConfigContexts></ConfigContexts></dc></dcmessage>"},
        {"two containers of one directory, link and view changes",
         [](TokenWriter& w) {
             // Both containers go into one dcmessage, yet each advances the version of "/proj" by
             // itself, hence 4 for the first and 5 for the second.
             entry(w, T_DcnContainer,
                   {{T_Directory, "/proj"}, {T_Uri, "a"}, {T_LinkChanges, "<l id=\"1\"/>"}, {T_ViewChanges, "<v/>"}});
             entry(w, T_DcnContainer, {{T_Directory, "/proj"}, {T_Uri, "b"}});
         },
         "<dcmessage><dc uri=\"a\" ersSequence=\"00000004\" workingSet=\"\" ersTimestamp=\"" + stamp +
             "\" ><invalidation name=\"\" /><LinkChanges><l id=\"1\"/></LinkChanges><ViewChanges><v/></ViewChanges>"
             "</dc><dc uri=\"b\" ersSequence=\"00000005\" workingSet=\"\" ersTimestamp=\"" + stamp +
             "\" ><invalidation name=\"\" /></dc></dcmessage>"},
        {"two users, one sequence",
         [](TokenWriter& w) {
             // Users report the version as it stands, without advancing it. With no version file
             // that is sequence 1 and timestamp 0, the same for both.
             entry(w, T_User, {{T_Directory, "/users"}, {T_Uri, "x"}, {T_Name, "ann"}});
             entry(w, T_User, {{T_Directory, "/users"}, {T_Uri, "y"}, {T_Name, "bob"}});
         },
         "<dcmessage><dcuser uri=\"x\" ersSequence=\"00000001\" ersTimestamp=\"0\" ><invalidation name=\"ann\" />"
         "</dcuser><dcuser uri=\"y\" ersSequence=\"00000001\" ersTimestamp=\"0\" ><invalidation name=\"bob\" />"
         "</dcuser></dcmessage>"},
        {"a module save with contexts, in the data directory itself",
         [](TokenWriter& w) {
             // A module save gives a dcset without an invalidation element, and the T_DcnAbsnos
             // text goes in without an element around it. "/" has a version of its own, so its
             // sequence is 2 whatever "/proj" has reached.
             entry(w, T_DcnModuleSave,
                   {{T_Directory, "/"}, {T_Uri, "m"}, {T_WorkingSet, "LinkQuery"},
                    {T_DcnConfigurationContexts, "<c/>"}, {T_DcnAbsnos, "<a n=\"3\"/>"}});
         },
         "<dcmessage><dcset uri=\"m\" ersSequence=\"00000002\" workingSet=\"LinkQuery\" ersTimestamp=\"" + stamp +
             "\" ><ConfigContexts><c/></ConfigContexts><a n=\"3\"/></dcset></dcmessage>"},
        {"no entry", [](TokenWriter&) {}, ""},
        {"LinkChanges before WorkingSet: dropped",
         [](TokenWriter& w) {
             // Dropped, but read to its end, so "/proj" moves from 5 to 6 although no text is
             // stored.
             entry(w, T_DcnContainer,
                   {{T_Directory, "/proj"}, {T_Uri, "z"}, {T_LinkChanges, "<l/>"}, {T_WorkingSet, "w"}});
         },
         ""},
        {"contexts after a working set that is no link query: dropped",
         [](TokenWriter& w) {
             // Even empty contexts are refused when the working set is no link query. This
             // container moves "/proj" from 6 to 7, the value checked after the loop.
             entry(w, T_DcnContainer,
                   {{T_Directory, "/proj"}, {T_Uri, "z"}, {T_WorkingSet, "w"}, {T_DcnConfigurationContexts, ""}});
         },
         ""},
        {"a directory outside the data directory: dropped",
         [](TokenWriter& w) { entry(w, T_DcnContainer, {{T_Directory, "/../x"}, {T_Uri, "z"}}); }, ""},
        {"a directory not beginning with /: dropped",
         [](TokenWriter& w) { entry(w, T_User, {{T_Directory, "x"}, {T_Uri, "z"}, {T_Name, "n"}}); }, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(built(description(c.entries)), c.text) << c.what;

    // Containers and module saves advance their directory's version, a
    // dropped container too once it was read up to its end; users and
    // refused directories touch nothing.
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "00000007");
    EXPECT_FALSE(std::filesystem::exists(dir.file("users/version9.ver")));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../x/version9.ver"));
    EXPECT_EQ(ItemVersion("/").getBase16(), "00000002");

    // A sequence with a high word.
    ItemVersion high("/proj");
    // The cast assigns only the number in the base class. The high word is 1 and the low word 4,
    // so the next sequence has the low word 5 and is written as "1" followed by the eight digits
    // "00000005".
    static_cast<LongUnsignedInteger&>(high) = LongUnsignedInteger(1, 4);
    // The version has to be in its file before the description is processed, since the sending
    // works from the stored version and not from this object.
    ASSERT_EQ(high.save(), nullptr);
    EXPECT_NE(built(description([](TokenWriter& w) { entry(w, T_DcnContainer, {{T_Directory, "/proj"}, {T_Uri, "h"}}); }))
                  .find("ersSequence=\"100000005\""),
              std::string::npos);
}

TEST_F(Notifications, HostileValuesAreEscapedAndEveryTextParsesWithItsValues) {
    startFailed();
    dir.write("proj/keep", "");
    // Holds all five characters XML reserves, and an ampersand that begins no reference, so each
    // of them must come out escaped.
    const std::string hostile = "a\"b&c<d>e'f A->B";
    // References that are already escaped must stay as they are; escaping them again would turn
    // "&amp;" into "&amp;amp;".
    const std::string escapedOnce = "x&amp;y &#38;";
    struct Fragment {
        std::string value;
        std::string inserted;
    };
    // A fragment goes in unchanged only if it is well-formed as element content and its brackets
    // balance; otherwise the whole of it is escaped. "<x a=\">\"/>" is well-formed XML, but the
    // ">" in its attribute would upset the bracket count that frames the cache records. "</f><f>"
    // balances, but would close an element it did not open.
    const Fragment fragments[] = {
        {"<ok a=\"1\">t &amp; u</ok>", "<ok a=\"1\">t &amp; u</ok>"},
        {"<open>", "&lt;open&gt;"},
        {"a > b", "a &gt; b"},
        {"<x a=\">\"/>", "&lt;x a=&quot;&gt;&quot;/&gt;"},
        {"</f><f>", "&lt;/f&gt;&lt;f&gt;"},
        {"<!DOCTYPE x><x/>", "&lt;!DOCTYPE x&gt;&lt;x/&gt;"},
        {"&nbsp;", "&amp;nbsp;"},
    };
    for (const Fragment& f : fragments) {
        const std::string text = built(description([&](TokenWriter& w) {
            entry(w, T_DcnContainer,
                  {{T_Directory, "/proj"}, {T_Uri, hostile}, {T_Name, escapedOnce}, {T_LinkChanges, f.value}});
        }));
        // The text was read back from the cache, so an empty one means that the description was
        // dropped; the searches and the parsing below need a text.
        ASSERT_FALSE(text.empty()) << f.value;
        EXPECT_NE(text.find("<LinkChanges>" + f.inserted + "</LinkChanges>"), std::string::npos) << text;
        EXPECT_NE(text.find("uri=\"a&quot;b&amp;c&lt;d&gt;e&apos;f A-&gt;B\""), std::string::npos) << text;
        EXPECT_NE(text.find("<invalidation name=\"x&amp;y &#38;\" />"), std::string::npos) << text;
        XmlLibrary::ParsedXml parsed = XmlLibrary::parseXml(text.data(), text.size(), {1 << 20}, "test");
        // The stored text must also pass the bracket check: with the values escaped, the only
        // brackets left are those of the markup itself.
        EXPECT_TRUE(dcn::framesWhole(text));
        xercesc::DOMElement* root = parsed.document()->getDocumentElement();
        ASSERT_NE(root, nullptr);
    }
}

}  // namespace
