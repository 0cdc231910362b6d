// Security messages over the real XML library: ids, parameters, the loose
// order, and the wire form in both directions, refusals included.
#include "security/ServerSecurityMessage.h"

#include <gtest/gtest.h>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/XMLException.hpp>

#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "security/XmlLibrary.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ChildProcess.h"

namespace {

using ServerSecurity::ServerSecurityMessage;
using testsupport::CapturedLog;
using Values = std::vector<std::string>;

// Matched against the captured log, so the spelling here has to stay equal to what the code logs,
// letter for letter.
const char* const IntFailure = "Message paramater couldn't be converted to an integer value.";
const char* const Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

// Passes the length along with the data and lets every exception through, so refusal tests can
// wrap the call in EXPECT_THROW.
std::unique_ptr<ServerSecurityMessage> received(const std::string& body) {
    return ServerSecurityMessage::deserialize(body.data(), body.size());
}

// An absent parameter gives an empty list, while one present with an empty value gives a list
// holding one empty string. The tests rely on that difference.
Values valuesOf(const ServerSecurityMessage& message, const std::string& param) {
    const auto found = message.getParams().find(param);
    return found == message.getParams().end() ? Values{} : found->second;
}

TEST(ServerSecurityMessage, IdsWrapAfterTheLargestIntAndEveryMadeMessageDrawsOne) {
    // The id counter is shared by the whole process, so a test that expects exact ids sets it
    // first. The next draw returns the set value itself.
    ServerSecurityMessage::setNextIdForTests(INT32_MAX);
    ServerSecurityMessage last(ServerSecurity::MT_ACCESS_CHECK_REQUEST);
    // The default constructor draws as well. Declaration order matters here: last takes
    // 2147483647, then first takes 0, not a negative number.
    ServerSecurityMessage first;
    EXPECT_EQ(last.getId(), INT32_MAX);
    EXPECT_EQ(valuesOf(last, "id"), Values{"2147483647"});
    EXPECT_EQ(first.getId(), 0);
    EXPECT_EQ(first.getName(), "UnknownMessage");
    EXPECT_EQ(valuesOf(first, "id"), Values{"0"});

    // A copy keeps the id of its source and draws none, which is why the message created next gets
    // 1 and not 2.
    const ServerSecurityMessage copy = last;
    EXPECT_EQ(copy.getId(), INT32_MAX);
    EXPECT_EQ(ServerSecurityMessage::createMessage("x")->getId(), 1);
}

// Run alone (as ctest runs each test), the process's first draw.
TEST(ServerSecurityMessage, FirstDrawOfAProcess) {
    // The next test runs this one in a child process and looks for the label in its output, so the
    // label and the closing newline have to match what is searched there.
    std::printf("first id: %d\n", static_cast<int>(ServerSecurityMessage::updateNextId()));
}

TEST(ServerSecurityMessage, EachProcessStartsItsIdsAtARandomValue) {
    std::set<std::string> firsts;
    for (int run = 0; run < 2; ++run) {
        // On Linux /proc/self/exe is the running test binary. The counter gets its start once per
        // process, so comparing two starts takes two new processes, each filtered down to the
        // single draw.
        const testsupport::ChildResult result =
            testsupport::runProgram("/proc/self/exe", {"--gtest_filter=ServerSecurityMessage.FirstDrawOfAProcess"});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string::size_type at = result.out.find("first id: ");
        ASSERT_NE(at, std::string::npos) << result.out;
        // GoogleTest prints lines of its own around the label, so only the piece from the label up
        // to the line end is kept. Equal starts would collapse into one set entry.
        firsts.insert(result.out.substr(at, result.out.find('\n', at) - at));
    }
    EXPECT_EQ(firsts.size(), 2u);
}

TEST(ServerSecurityMessage, TwoThreadsNeverDrawTheSameId) {
    // The 200000 draws cross the wrap while both threads compete: 50001 ids run up to INT32_MAX,
    // and the other 149999 run from 0 to 149998. The two ranges do not overlap, so a repeated id
    // can only come from a race.
    ServerSecurityMessage::setNextIdForTests(INT32_MAX - 50000);
    constexpr int Draws = 100000;
    // Each thread fills its own presized vector, so the id counter is the only state the two
    // share.
    std::vector<int32_t> a(Draws), b(Draws);
    std::thread one([&] {
        for (int32_t& id : a) id = ServerSecurityMessage::updateNextId();
    });
    std::thread two([&] {
        for (int32_t& id : b) id = ServerSecurityMessage::updateNextId();
    });
    one.join();
    two.join();
    std::set<int32_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // An id drawn twice, within one thread or across both, would leave the set smaller than
    // 200000. The smallest element then shows that the wrap never went negative.
    EXPECT_EQ(all.size(), 2u * Draws);
    EXPECT_GE(*all.begin(), 0);
}

TEST(ServerSecurityMessage, ParameterValues) {
    ServerSecurityMessage message("m");
    message.addParam("two", "first");
    message.addParam("two", "second");
    // The marker text shows whether the output was written: a found parameter replaces it with the
    // first of its values, an absent one leaves it alone.
    std::string value = "untouched";
    EXPECT_TRUE(message.getParamValue("two", value));
    EXPECT_EQ(value, "first");
    EXPECT_EQ(valuesOf(message, "two"), (Values{"first", "second"}));
    value = "untouched";
    EXPECT_FALSE(message.getParamValue("absent", value));
    EXPECT_EQ(value, "untouched");
    message.addParamInt("negative", -42);
    EXPECT_EQ(valuesOf(message, "negative"), Values{"-42"});
}

TEST(ServerSecurityMessage, IntegerParametersReadAsStreamExtractionDoes) {
    struct Case {
        const char* text;  // null: the parameter is absent
        bool read;
        int value;
    };
    // Leading blanks are skipped and text after the digits is ignored, so " 12" and "12abc" both
    // read as 12. 2147483648 is one past INT_MAX and fails instead of being clamped.
    const Case cases[] = {
        {" 12", true, 12},         {"12abc", true, 12}, {"-5", true, -5},
        {"2147483647", true, INT_MAX}, {"", false, 0},      {nullptr, false, 0},
        {"2147483648", false, 0},  {"abc", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        // A new capture for each case keeps the count to that case alone: one failure line when
        // nothing could be read, an absent parameter included, and none otherwise.
        CapturedLog log;
        ServerSecurityMessage message("m");
        if (c.text) message.addParam("n", c.text);
        // No case expects 777, so finding it afterwards proves that a failed read left the
        // caller's variable alone. Stream extraction by itself would store 0 or INT_MAX there.
        int value = 777;
        EXPECT_EQ(message.getParamValueInt("n", value), c.read);
        EXPECT_EQ(value, c.read ? c.value : 777);
        EXPECT_EQ(log.count(IntFailure), c.read ? 0 : 1);
    }
}

// Each call draws a new id, so two requests built from equal arguments still differ in their id
// parameter. The loose order tests depend on this.
ServerSecurityMessage accessRequest(const std::string& userId, int dirTime) {
    ServerSecurityMessage request(ServerSecurity::MT_ACCESS_CHECK_REQUEST);
    request.addParam("type", ServerSecurity::MST_ACRT_FILE_OPEN);
    request.addParam("resource", "1f");
    request.addParam("userId", userId);
    request.addParamInt("lastDirUpdateTime", dirTime);
    return request;
}

// Neither message sorting before the other is what an ordered container takes as equality, so both
// directions have to be asked.
bool equivalent(const ServerSecurityMessage& a, const ServerSecurityMessage& b) {
    return !a.looseCompare(b) && !b.looseCompare(a);
}

TEST(ServerSecurityMessage, LooseOrder) {
    const ServerSecurityMessage a = accessRequest("u1", 100);
    const ServerSecurityMessage b = accessRequest("u1", 200);
    // Makes sure the equivalence below means something: the two requests differ in id and in
    // lastDirUpdateTime, and the loose order has to pass over both.
    ASSERT_NE(a.getId(), b.getId());
    EXPECT_TRUE(equivalent(a, b));

    // Here the directory time equals that of a and only userId differs, so "u1" before "u2"
    // decides.
    const ServerSecurityMessage other = accessRequest("u2", 100);
    EXPECT_TRUE(a.looseCompare(other));
    EXPECT_FALSE(other.looseCompare(a));

    // All of a's parameters and one more that sorts after them: a first.
    ServerSecurityMessage longer = accessRequest("u1", 100);
    // The value is empty, so the presence of the extra name alone decides.
    longer.addParam("zzz", "");
    EXPECT_TRUE(a.looseCompare(longer));
    EXPECT_FALSE(longer.looseCompare(a));
    // A value list that is a prefix of the other orders first.
    ServerSecurityMessage twoValues = accessRequest("u1", 100);
    // The userId list becomes "u1", "x" against the single "u1" in a.
    twoValues.addParam("userId", "x");
    EXPECT_TRUE(a.looseCompare(twoValues));

    // Names decide before any parameter.
    ServerSecurityMessage named("AAA");
    // By parameters alone a would come first, since "resource" sorts before "zzz". The expected
    // result therefore shows that the message name, "AAA" before "AccessCheckRequest", is compared
    // earlier.
    named.addParam("zzz", "zzz");
    EXPECT_TRUE(named.looseCompare(a));
    EXPECT_FALSE(a.looseCompare(named));
}

TEST(ServerSecurityMessage, GoldenBodyListsParametersInByteOrder) {
    // The ids appear in the expected text, so the counter is fixed: bare draws 7 and the request
    // after it draws 8. A message without added parameters still carries its id.
    ServerSecurityMessage::setNextIdForTests(7);
    ServerSecurityMessage bare(ServerSecurity::MT_SIGN_PWV_USERS_REQUEST);
    EXPECT_EQ(bare.serialize(), std::string("SignPwvUsersRequest:") + Declaration +
                                    "<Command><Param name=\"id\" type=\"string\" value=\"7\"/></Command>");

    // The helper adds type, resource, userId and then lastDirUpdateTime. The wire order is by
    // name, so the order of adding leaves no trace in the body.
    const ServerSecurityMessage request = accessRequest("Ux", 5);
    EXPECT_EQ(request.serialize(),
              std::string("AccessCheckRequest:") + Declaration +
                  "<Command><Param name=\"id\" type=\"string\" value=\"8\"/>"
                  "<Param name=\"lastDirUpdateTime\" type=\"string\" value=\"5\"/>"
                  "<Param name=\"resource\" type=\"string\" value=\"1f\"/>"
                  "<Param name=\"type\" type=\"string\" value=\"FileOpen\"/>"
                  "<Param name=\"userId\" type=\"string\" value=\"Ux\"/></Command>");
}

TEST(ServerSecurityMessage, ValuesSurviveTheWire) {
    ServerSecurityMessage::setNextIdForTests(40);
    ServerSecurityMessage sent(ServerSecurity::MT_IDENTIFY_USER_REQUEST);
    // A parser turns a literal tab or line break inside an attribute into a space, so these values
    // come back intact only if they are written as character references. The multi-byte text
    // covers UTF-8 sequences of two, three and four bytes.
    const Values hard = {"& < > \" '", "]]>", "tab\there", "line\nfeed", "carriage\rreturn", "\r\n",
                         "na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80", ""};
    for (const std::string& value : hard) sent.addParam("hard", value);
    // Names are attribute values too and need the same escaping.
    sent.addParam("<&\"name'>", "v");
    sent.addParam("empty", "");

    const std::string body = sent.serialize();
    const auto back = received(body);
    EXPECT_EQ(back->getName(), "IdentifyUserRequest");
    EXPECT_EQ(back->getId(), 41);
    EXPECT_EQ(valuesOf(*back, "hard"), hard);
    EXPECT_EQ(valuesOf(*back, "<&\"name'>"), Values{"v"});
    EXPECT_EQ(valuesOf(*back, "empty"), Values{""});
    // The local id comes first, the sender's after it.
    EXPECT_EQ(valuesOf(*back, "id"), (Values{"41", "40"}));
    // The integer read takes the first value of the list, so it yields the local 41 and not the
    // sender's 40.
    int id = -1;
    EXPECT_TRUE(back->getParamValueInt("id", id));
    EXPECT_EQ(id, 41);
    // The sender's id joins the existing id entry instead of making a new one, so both sides hold
    // four names.
    EXPECT_EQ(back->getParams().size(), sent.getParams().size());
}

TEST(ServerSecurityMessage, OnlyTheRootsDirectParamChildrenCount) {
    ServerSecurityMessage::setNextIdForTests(3);
    // The root is not called Command and one parameter has type "int", yet both are read: neither
    // the root's name nor the type attribute is checked.
    const auto message = received(
        "AccessCheckResponse:<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
        "<Other><!-- a comment --><Param name=\"rights\" type=\"int\" value=\"31\"/>text"
        "<Wrapper><Param name=\"nested\" value=\"x\"/></Wrapper><param name=\"lower\" value=\"x\"/>"
        "<Param value=\"no name\"/><Param name=\"no value\"/>"
        "<Param name=\"utf\" value=\"\xc3\xa9\"/></Other>");
    EXPECT_EQ(message->getName(), "AccessCheckResponse");
    EXPECT_EQ(valuesOf(*message, "rights"), Values{"31"});
    // A missing name attribute reads as the empty name, and a missing value as the empty value;
    // neither drops the parameter.
    EXPECT_EQ(valuesOf(*message, ""), Values{"no name"});
    EXPECT_EQ(valuesOf(*message, "no value"), Values{""});
    // Read as UTF-8 whatever the declaration says.
    EXPECT_EQ(valuesOf(*message, "utf"), Values{"\xc3\xa9"});
    EXPECT_EQ(valuesOf(*message, "nested"), Values{});
    EXPECT_EQ(valuesOf(*message, "lower"), Values{});
    // The five are id, rights, the empty name, "no value" and utf. The nested Param and the
    // lower-case param are left out.
    EXPECT_EQ(message->getParams().size(), 5u);
}

TEST(ServerSecurityMessage, ABodyWithoutAColonIsLoggedAndNamedByItsWholeText) {
    CapturedLog log;
    // With no colon to split at, the whole text serves both as the name and as the XML, so the
    // message is still built and only the log tells of the bad header.
    const std::string body = "<Command><Param name=\"a\" value=\"b\"/></Command>";
    const auto message = received(body);
    EXPECT_EQ(message->getName(), body);
    EXPECT_EQ(valuesOf(*message, "a"), Values{"b"});
    EXPECT_EQ(log.count("Invalid message header for ServerSecurity message"), 1);
}

// A depth of 2 gives "<e><e></e></e>", so the argument is exactly the number of elements open at
// the innermost point.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
}

TEST(ServerSecurityMessage, RefusedBodiesGiveNoMessage) {
    // Each entity repeats the one before it ten times: a is 10 characters, e is 100000, and the
    // attribute would expand to a million. The body itself is short, so the size bound is not what
    // refuses it.
    const std::string laughs =
        "AccessCheckResponse:<?xml version=\"1.0\"?><!DOCTYPE Command [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
        "<Command><Param name=\"x\" value=\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"/></Command>";
    const std::string external =
        "m:<!DOCTYPE Command SYSTEM \"file:///etc/passwd\"><Command><Param name=\"x\" value=\"y\"/></Command>";
    // The value alone fills the bound, so the markup around it pushes the body over.
    const std::string tooLong = "m:<Command><Param name=\"x\" value=\"" +
                                std::string(XmlLibrary::SecurityBodyBytes, 'v') + "\"/></Command>";
    const std::string bodies[] = {
        "m:not xml at all", "m:", "m:<Command>", "m:<Command/><Command/>", laughs, external, tooLong,
        "m:" + nested(33), "AccessCheckResponse:<Command><Param name=\"a\" value=\"\xff\"/></Command>",
        "m:<Command><Param name=\"a\" value=\"&undefined;\"/></Command>",
    };
    for (const std::string& body : bodies) {
        // Cut short because one of the bodies is longer than 64 KiB.
        SCOPED_TRACE(body.substr(0, 60));
        CapturedLog log;
        EXPECT_THROW(received(body), XmlLibrary::XmlParseError);
        EXPECT_NE(log.text().find("XMLException during deserialization of ServerSecurity message: "),
                  std::string::npos);
    }
}

TEST(ServerSecurityMessage, BodiesAtTheBoundsAreRead) {
    // The whole body at 64 KiB, and elements nested 32 deep.
    const std::string head = "m:<Command><Param name=\"x\" value=\"";
    const std::string tail = "\"/></Command>";
    // The bound covers the name and the colon too, so the filler is the limit less everything
    // around it.
    const std::string full = head + std::string(XmlLibrary::SecurityBodyBytes - head.size() - tail.size(), 'v') + tail;
    ASSERT_EQ(full.size(), XmlLibrary::SecurityBodyBytes);
    EXPECT_EQ(valuesOf(*received(full), "x").at(0).size(), full.size() - head.size() - tail.size());
    EXPECT_EQ(received("m:" + nested(32))->getName(), "m");
    // White space after the root is legal XML, so the one extra byte can be refused for size
    // alone.
    EXPECT_THROW(received(full + " "), XmlLibrary::XmlParseError);
}

TEST(ServerSecurityMessage, TextsXmlCannotCarryAreNotWritten) {
    struct Case {
        std::string name;
        std::string value;
        const char* line;
    };
    // Malformed UTF-8 ends in an XMLException, while well-formed text holding a control character
    // that XML 1.0 forbids ends in a DOMException. The explicit lengths keep the zero byte inside
    // the string, where a plain literal would end at it.
    const Case cases[] = {
        {"p", "bad \xff utf-8", "XMLException during serialization of ServerSecurity message: "},
        {"bad \xc3", "v", "XMLException during serialization of ServerSecurity message: "},
        {"p", "bell \x07", "DOMException during serialization of ServerSecurity message: "},
        {"p", std::string("zero \0 byte", 11), "DOMException during serialization of ServerSecurity message: "},
        {std::string("a\0b", 3), "v", "DOMException during serialization of ServerSecurity message: "},
        {"p", "form feed \x0c", "DOMException during serialization of ServerSecurity message: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CapturedLog log;
        ServerSecurityMessage message("m");
        message.addParam(c.name, c.value);
        EXPECT_ANY_THROW(message.serialize());
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
    // The loop accepts any exception and checks the log line; here the types that reach the caller
    // are pinned down.
    ServerSecurityMessage invalid("m");
    invalid.addParam("p", "\xff");
    EXPECT_THROW(invalid.serialize(), xercesc::XMLException);
    ServerSecurityMessage control("m");
    control.addParam("p", "\x01");
    EXPECT_THROW(control.serialize(), xercesc::DOMException);
}

TEST(ServerSecurityMessage, Transcoding) {
    EXPECT_EQ(ServerSecurity::transcodeFromUtf8("")[0], 0);
    const auto wide = ServerSecurity::transcodeFromUtf8("a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], 0xe9);
    // The last character lies outside the basic plane and takes two UTF-16 units, at 2 and 3, so
    // the terminator stands at 4.
    EXPECT_EQ(wide[4], 0);
    EXPECT_EQ(ServerSecurity::transcodeToUtf8(wide.get()), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(ServerSecurity::transcodeToUtf8(u""), "");
}

}  // namespace
