// The packet trace: its compact and verbose forms, when tracing is on, that
// no secret reaches the log, and that a client's string cannot start a log
// line of its own.
#include "database/PacketTrace.h"

#include "general/Logger.h"
#include "tests/database/PacketSamples.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

using namespace TolvadProtocol;
using testsupport::TempDir;

namespace {

// Each test gets its own directory for log files, while the logger itself is shared by the whole
// program.
class PacketTraceTest : public ::testing::Test {
protected:
    // The shared logger is reset after each test, so no level or open log carries over into the
    // next one.
    ~PacketTraceTest() override { Debug::Logger::getLogger().reset(); }

    // What dbp_printPacket writes with the program log at `level`.
    std::string traceAt(unsigned level, const dbp_packet* packet) {
        Debug::Logger& log = Debug::Logger::getLogger();
        log.reset();
        const std::string path = dir.file("trace" + std::to_string(level) + ".log");
        EXPECT_EQ(log.start(path.c_str(), level), nullptr);
        // Measured after the log has started, so its opening lines, and anything an earlier call
        // left in the same file, are cut away. Level 3 is traced more than once within one test.
        const std::size_t before = TempDir::read(path).size();
        dbp_printPacket(packet);
        log.stop();
        std::string text = TempDir::read(path).substr(before);
        // Stopping the log adds a line of its own. The text is cut back to the start of that line:
        // "Null packet" and its line end stay, the stop line goes. If nothing was printed, the
        // result is empty.
        const std::size_t stopped = text.rfind("Logging stopped");
        if (stopped != std::string::npos) text = text.substr(0, text.rfind('\n', stopped) + 1);
        return text;
    }

    TempDir dir;
};

// A complete reply with one argument of each kind. The 64-bit value is 2 to the power 33, or
// 8589934592, which 32 bits cannot hold.
PacketPtr sampleReply() {
    PacketPtr packet(dbp_returnPacket('A', 'S', 'F', 'O', 0, 0, 4));
    packet->connId = 3;
    packet->seq = 9;
    packet->ack = 8;
    dbp_addIntegerArg(packet.get(), -7);
    dbp_addInteger64Arg(packet.get(), 1LL << 33);
    dbp_addStringArg(packet.get(), "x,y");
    packetsamples::addData(packet.get(), std::string(5, '\0'));
    return packet;
}

// Level 2 prints the header line alone, level 3 adds the arguments, and level 6 prints the long
// form.
TEST_F(PacketTraceTest, CompactAndVerboseForms) {
    PacketPtr packet = sampleReply();
    EXPECT_EQ(traceAt(2, packet.get()), "Id=3; Seq=9; Ack=8; Packet=Admin,Success; Return=File,Open;\n");
    EXPECT_EQ(traceAt(3, packet.get()),
              "Id=3; Seq=9; Ack=8; Packet=Admin,Success; Return=File,Open;\n I(-7) L(8589934592) S(x,y) D(5)\n");
    // Level 5 prints nothing although level 3 does: a higher level does not always mean more
    // trace.
    EXPECT_EQ(traceAt(5, packet.get()), "");
    EXPECT_EQ(traceAt(6, packet.get()),
              "Packet connection id = 3; packet seq/ack numbers = 9/8\n"
              "\tClass = Admin; Type = Success; replying to Class = File; Type = Open;\n"
              "\tArguments:\n"
              "\t\tInteger: -7\n"
              "\t\tInteger64:  L(8589934592)\n"
              "\t\tString:  x,y\n"
              "\t\tData:    5 bytes\n"
              "\n");

    // Unknown letters, and one declared argument that was never added. The compact form reports
    // the wrong count, the verbose form says there are no arguments. With '0' for the reply class
    // and type, the Return part is left out.
    PacketPtr request(dbp_returnPacket('X', 'q', '0', '0', 0, 0, 1));
    EXPECT_EQ(traceAt(3, request.get()), "Id=0; Seq=0; Ack=0; Packet=Unknown,Unknown;\nERROR - Wrong number of args\n");
    EXPECT_EQ(traceAt(6, request.get()),
              "Packet connection id = 0; packet seq/ack numbers = 0/0\n"
              "\tClass = Unknown; Type = Unknown;\n"
              "\tNo args\n\n");
    EXPECT_EQ(traceAt(3, nullptr), "Null packet\n");
}

TEST_F(PacketTraceTest, TracingFollowsTheProgramLevel) {
    struct Case {
        unsigned level;
        bool tracing;
    };
    // The cases sit on both sides of each switch: off at 1, on at 2 and 4, off at 5, on again at
    // 6.
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{4, true}, Case{5, false}, Case{6, true}}) {
        Debug::Logger::getLogger().setLevel(c.level);
        EXPECT_EQ(dbp_tracing(), c.tracing) << c.level;
    }
}

TEST_F(PacketTraceTest, SecretsPrintAsAsterisks) {
    struct Case {
        char packetClass, packetType;
        std::vector<std::string> strings;
        // Counts from zero. Just this string must be hidden, and the others must stay readable, so
        // masking too much fails as well.
        int secret;  // the index of the secret argument
    };
    const Case cases[] = {
        {'M', 'P', {"newPassw0rd"}, 0},
        {'M', 'A', {"adminPassw0rd"}, 0},
        {'A', 'y', {"clientData", "ANSWER0123456789"}, 1},
        {'N', 'P', {"connIdMarker", "countMarker", "PROGRESSANSWER99"}, 2},
        {'N', 'S', {"stopData", "STOPANSWER424242"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.packetClass) + c.packetType);
        // The count comes from the list, so the packet is complete; with a wrong count the compact
        // trace prints an error in place of the arguments.
        PacketPtr packet(dbp_returnPacket(c.packetClass, c.packetType, '0', '0', 0, 0, c.strings.size()));
        for (const std::string& text : c.strings) dbp_addStringArg(packet.get(), text.c_str());
        for (unsigned level : {3u, 6u}) {
            const std::string trace = traceAt(level, packet.get());
            // Sixteen asterisks are expected even for the 11 characters of newPassw0rd, so the
            // mask does not give away the secret's length.
            EXPECT_NE(trace.find("****************"), std::string::npos) << trace;
            for (std::size_t i = 0; i < c.strings.size(); ++i) {
                const bool shown = trace.find(c.strings[i]) != std::string::npos;
                // Visible must be true for each index except the secret one, checked in the
                // compact and the verbose form.
                EXPECT_EQ(shown, static_cast<int>(i) != c.secret) << "argument " << i << " at " << level << ":\n"
                                                                  << trace;
            }
        }
    }
}

TEST_F(PacketTraceTest, ControlBytesInStringsAreEscaped) {
    PacketPtr packet(dbp_returnPacket('A', 'C', '0', '0', 0, 0, 1));
    // After the line end the string imitates the start of a log line. Printed as \x0A, the line
    // end keeps the whole string on the line of its own argument.
    dbp_addStringArg(packet.get(), "eve\n01/01/70 00:00:00 (PID 1): forged");
    EXPECT_EQ(traceAt(3, packet.get()),
              "Id=0; Seq=0; Ack=0; Packet=Admin,Connect;\n S(eve\\x0A01/01/70 00:00:00 (PID 1): forged)\n");
    EXPECT_NE(traceAt(6, packet.get()).find("String:  eve\\x0A01/01/70"), std::string::npos);
}

}  // namespace
