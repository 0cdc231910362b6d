// The option scanner over whole command lines, each run in a child process
// (the scanner ends the process on "-h", unknown and ambiguous options), and
// the option list it fills.
#include "general/CommandLineOptions.h"

#include "general/InternedStrings.h"
#include "general/OptionList.h"
#include "general/Settings.h"
#include "general/SimpleGlobals.h"
#include "tests/support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Runs getOpt over prepared command lines and compares its codes, values, messages and exit status
// with exact expected text. scan calls getOpt in a child until it returns -1 and prints what
// describe makes of each result; expectScan compares the captured output with a Line. The later
// tests follow the values into the option list, which findOption, getEnvLiteral and printEnv read.
// pident has to be set before scanning, as it prefixes both the messages and the stored keys.
const getOptTable serverRows[] = {
    {'p', "PORTNUMBER", OptString},
    {'d', "DATADIR", OptString},
    {'H', "HOSTNAME", OptString},
    {1000, "logfile", OptString},
    {1001, "loglevel", OptInt},
    {1002, "logxconfig", OptString},
    {'s', "secure", OptFlag},
    {1003, "secureInteropByIP", OptFlag},
    {1004, "strictSha2", OptBool},
    {'x', nullptr, OptFlag},
    {'R', "morvelpsswd", OptString},
    {1005, "keyPassword", OptString},
    {0, nullptr, 0},
};

// What one call returned: the code (a letter for one-letter codes), with
// "=value" when a value came with it; "end" for -1.
std::string describe(int code, const char* value) {
    if (code == -1) return "end";
    // Codes between the blank and 128 print as a character, so 'p' gives "p"; 1000 and the 0 of an
    // unknown option print as numbers.
    std::string text = code > ' ' && code < 128 ? std::string(1, static_cast<char>(code)) : std::to_string(code);
    if (value) text += "=" + std::string(value);
    return text;
}

// Scans the arguments (after the program name) in a child, writing each
// result and a blank on standard output, then one more call after the end.
testsupport::ChildResult scan(const std::vector<std::string>& arguments, bool quiet = false,
                              const getOptTable* table = serverRows) {
    return testsupport::runInChild([&] {
        pident = "TOLVA";
        // getOpt takes writable char pointers, so the words are copied; the vector is complete
        // before pointers into it are taken, since growth could move the texts.
        std::vector<std::string> words{"tolvad"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        const int argc = static_cast<int>(words.size());
        int code;
        do {
            const char* value = nullptr;
            code = getOpt(argc, argv.data(), pident, table, &value, quiet);
            std::printf("%s ", describe(code, value).c_str());
        } while (code != -1);
        const char* value = nullptr;
        // A finished scan must go on answering -1, which is why complete runs print "end" twice.
        std::printf("%s", describe(getOpt(argc, argv.data(), pident, table, &value, quiet), value).c_str());
    });
}

struct Line {
    std::vector<std::string> arguments;
    bool quiet;
    int status;
    std::string out;
    std::string err;
};

void expectScan(const Line& line) {
    testsupport::ChildResult result = scan(line.arguments, line.quiet);
    std::string shown = testing::PrintToString(line.arguments) + (line.quiet ? " quiet" : "");
    EXPECT_TRUE(result.exited) << shown;
    EXPECT_EQ(result.status, line.status) << shown;
    EXPECT_EQ(result.out, line.out) << shown;
    EXPECT_EQ(result.err, line.err) << shown;
}

TEST(GetOpt, NamesPrefixesAndLetters) {
    // An option that takes a value takes the next word even when that begins with a slash:
    // "/DATADIR /d" gives "d=/d". Names match without regard to case and by unique prefix, so
    // "-port" is PORTNUMBER, while "-secure" is a full name and wins over secureInteropByIP.
    const std::vector<Line> lines = {
        {{"-p", "5099", "-d", "/data"}, false, 0, "p=5099 d=/data end end", ""},
        {{"/p", "1", "/DATADIR", "/d"}, false, 0, "p=1 d=/d end end", ""},
        {{"-PortNumber", "2"}, false, 0, "p=2 end end", ""},
        {{"-port", "3"}, false, 0, "p=3 end end", ""},
        {{"-H", "host"}, false, 0, "H=host end end", ""},
        {{"-logf", "f.log", "-LOGLEVEL", "5", "-logx", "x.xml"}, false, 0, "1000=f.log 1001=5 1002=x.xml end end",
         ""},
        {{"-secure"}, false, 0, "s end end", ""},
        {{"-secureI"}, false, 0, "1003 end end", ""},
        {{"-s", "-x", "-strictSha2", "on"}, false, 0, "s x 1004=on end end", ""},
        {{"-p", "1", "-p", "2"}, false, 0, "p=1 p=2 end end", ""},
    };
    for (const Line& line : lines) expectScan(line);
}

TEST(GetOpt, WhereTheScanEnds) {
    // The first word that is no option ends the scan, and so does a lone dash or slash. An option
    // whose value is lacking, as in "-s -p", ends it too, without a message and with status 0.
    const std::vector<Line> lines = {
        {{}, false, 0, "end end", ""},
        {{"foo", "-p", "1"}, false, 0, "end end", ""},
        {{"-s", "foo", "-p", "1"}, false, 0, "s end end", ""},
        {{"-"}, false, 0, "end end", ""},
        {{"/", "-s"}, false, 0, "end end", ""},
        {{"-s", "-p"}, false, 0, "s end end", ""},
    };
    for (const Line& line : lines) expectScan(line);
}

TEST(GetOpt, AmbiguousAndUnknownOptions) {
    // "-log" begins three names; the message holds the first two of the table, the later one
    // first.
    const std::string ambiguousLog = "-E- TOLVA: command line parameter \"-log\" is ambiguous (loglevel/logfile)\n";
    // Quiet mode lets unknown options through as code 0 but still ends the process on an ambiguous
    // one. One-letter options are matched by case, so "-S" is unknown although 's' exists, and a
    // slash is reported as a dash.
    const std::vector<Line> lines = {
        {{"-log", "x"}, false, 1, "", ambiguousLog},
        {{"-s", "-log", "x"}, true, 1, "s ", ambiguousLog},
        {{"-sec"}, false, 1, "", "-E- TOLVA: command line parameter \"-sec\" is ambiguous (secureInteropByIP/secure)\n"},
        {{"-nosuch"}, false, 1, "", "-E- TOLVA: unknown command line parameter \"-nosuch\"\n"},
        {{"/q"}, false, 1, "", "-E- TOLVA: unknown command line parameter \"-q\"\n"},
        {{"-S"}, false, 1, "", "-E- TOLVA: unknown command line parameter \"-S\"\n"},
        {{"-portnumberx", "1"}, false, 1, "", "-E- TOLVA: unknown command line parameter \"-portnumberx\"\n"},
        {{"-nosuch", "-s", "-q"}, true, 0, "0 s 0 end end", ""},
    };
    for (const Line& line : lines) expectScan(line);
}

TEST(GetOpt, AnExactNameWinsOverEarlierLongerNames) {
    // "-LOG" is also a prefix of the row before it, so stopping at the first prefix match would
    // return 1 instead of 2.
    const getOptTable rows[] = {{1, "logfile", OptString}, {2, "log", OptString}, {3, "loglevel", OptInt}, {0, nullptr, 0}};
    testsupport::ChildResult result = scan({"-LOG", "on", "-logl", "4"}, false, rows);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "2=on 3=4 end end");
}

TEST(GetOpt, HelpPrintsTheUsageText) {
    // Names are printed in lower case, and a row without a name leaves a bare dash after its
    // letter.
    const std::string usage =
        "-I- TOLVA: legal command line parameters:\n"
        "\t-p -portnumber [string]\n"
        "\t-d -datadir [string]\n"
        "\t-H -hostname [string]\n"
        "\t-logfile [string]\n"
        "\t-loglevel [int]\n"
        "\t-logxconfig [string]\n"
        "\t-s -secure \n"
        "\t-secureinteropbyip \n"
        "\t-strictsha2 [bool]\n"
        "\t-x - \n"
        "\t-R -morvelpsswd [string]\n"
        "\t-keypassword [string]\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-h"}, {"-s", "/h", "-p", "1"}, {"-he"}, {"-HELP"}, {"/Hel"}}) {
        testsupport::ChildResult result = scan(arguments);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0) << testing::PrintToString(arguments);
        EXPECT_EQ(result.err, usage) << testing::PrintToString(arguments);
    }
    EXPECT_EQ(scan({"-s", "-h"}).out, "s ");
    EXPECT_EQ(scan({"-helpx"}).status, 1);
}

TEST(GetOpt, ValuesGoIntoTheOptionListUnderThePrefixedKey) {
    testsupport::ChildResult result = testsupport::runInChild([] {
        pident = "TOLVA";
        char program[] = "tolvad", p[] = "-p", first[] = "1", second[] = "2", log[] = "-loglevel", level[] = "7";
        char* argv[] = {program, p, first, log, level, p, second, nullptr};
        const char* value = nullptr;
        // Seven words count, not the closing null; the scan itself fills the option list, so the
        // loop has no body.
        while (getOpt(7, argv, pident, serverRows, &value, false) != -1) {
        }
        std::printf("%s|%s|", findOption("TOLVAPORTNUMBER"), findOption("TOLVALOGLEVEL"));
        InternedString setting(getEnvLiteral("PORTNUMBER", false));
        std::printf("%s", setting.get());
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "2|7|2");
}

TEST(PrintEnv, KeyOrderWithSecretsMasked) {
    testsupport::ChildResult result = testsupport::runInChild([] {
        // With an empty list this prints nothing; the text expected below comes from the second
        // call alone.
        printEnv();
        pident = "TOLVA";
        char program[] = "tolvad", p[] = "-p", port[] = "5099", r[] = "-morvelpsswd", secret[] = "s3cret",
             k[] = "-keyPassword", key[] = "k3y", l[] = "-logfile", file[] = "/tmp/password.log";
        char* argv[] = {program, p, port, r, secret, k, key, l, file, nullptr};
        const char* value = nullptr;
        while (getOpt(9, argv, pident, serverRows, &value, false) != -1) {
        }
        printEnv();
    });
    EXPECT_EQ(result.status, 0);
    // The order is that of the keys, not of the command line. Masking goes by the key, so a log
    // path containing "password" stays readable.
    EXPECT_EQ(result.err,
              "TOLVAKEYPASSWORD:********\n"
              "TOLVALOGFILE:/tmp/password.log\n"
              "TOLVAMORVELPSSWD:********\n"
              "TOLVAPORTNUMBER:5099\n");
    EXPECT_THAT(result.err, testing::Not(HasSubstr("s3cret")));
}

TEST(OptionList, LastValueWinsAndEndOptsReleasesEverything) {
    // This test runs in the test process itself, so the entry counts below hold only while nothing
    // else there has strings interned.
    EXPECT_EQ(findOption("TOLVAA"), nullptr);
    EXPECT_STREQ(storeOption("TOLVAA", "one"), "one");
    EXPECT_STREQ(storeOption("TOLVAB", ""), "");
    const char* second = storeOption("TOLVAA", "two");
    EXPECT_STREQ(second, "two");
    EXPECT_EQ(findOption("TOLVAA"), second);
    EXPECT_EQ(findOption("tolvaa"), nullptr);
    // The list holds the one reference to the new value; "one" was given up when it was replaced.
    EXPECT_EQ(StrTab_Count(second), 1);
    EXPECT_EQ(StrTab_Entries(), 3);  // "TOLVAA", "TOLVAB" and "two"; "" is not stored

    endOpts();
    EXPECT_EQ(StrTab_Entries(), 0);
    EXPECT_EQ(findOption("TOLVAA"), nullptr);
    endOpts();
    StrTab_Delete();
}

}  // namespace
