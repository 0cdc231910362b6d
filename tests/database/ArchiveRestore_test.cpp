// The archive layer's side of archive and restore: the excluded patterns as
// one expression, the connect-back argument, and the children it asks the
// server to start (argument vectors, working directories, the names a
// client may not read left out, links refused), with hooks of the test's
// own.
#include "database/ArchiveRestore.h"

#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/DataDirectory.h"
#include "database/Handshake.h"
#include "database/ProtectedPaths.h"
#include "general/InternedStrings.h"
#include "tests/database/FakeConnections.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

// Compiles the expression as a POSIX extended one and searches the path for it. regexec finds a
// match at any position, so it is the ^ and $ inside the expression that tie it to a whole name or
// path.
bool matches(const std::string& expression, const std::string& path) {
    regex_t compiled;
    EXPECT_EQ(regcomp(&compiled, expression.c_str(), REG_EXTENDED | REG_NOSUB), 0) << expression;
    const bool found = regexec(&compiled, path.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return found;
}

TEST(ExcludedExpression, PatternsBecomeOneAnchoredExpression) {
    const struct {
        const char* patterns;
        const char* expression;
    } cases[] = {
        {"lock.dtc *.lck", "^lock\\.dtc$|/lock\\.dtc$|^.*\\.lck$|/.*\\.lck$"},
        {"build/*.*", "^build"},
        {"a?c", "^a.c$|/a.c$"},
        {"doc/x.txt", "^doc/x\\.txt$"},
        {"doc\\x.txt", "^doc/x\\.txt$"},
        {"", "^$"},
    };
    for (const auto& c : cases) EXPECT_EQ(db_excluded_expression(c.patterns), c.expression) << c.patterns;

    const std::string defaults = db_excluded_expression(DefaultExcludedPatterns);
    for (const char* left : {"lock.dtc", "a/b/lock.dtc", "x.lck", "a/x.lck"}) EXPECT_TRUE(matches(defaults, left));
    // These break the expression in different ways: a letter before the name, a letter after it,
    // another character where the escaped dot stands, and a longer path in which a mere folder has
    // the matching name.
    for (const char* kept : {"alock.dtc", "lock.dtcx", "lockXdtc", "a/x.lckx", "x.lck/y"}) {
        EXPECT_FALSE(matches(defaults, kept)) << kept;
    }
    // An empty list of patterns must exclude nothing, and ^$ fits the empty path alone.
    EXPECT_FALSE(matches("^$", "anything"));
    // The replacement holds the very text being replaced, so a scan that went back over its own
    // output would not end.
    EXPECT_EQ(replaceStr("a.b.c", ".", "\\."), "a\\.b\\.c");
}

// Takes the server's place: no child is started, but what was asked for is kept for the test to
// look at.
class RecordingHooks : public ArchiveHooks {
public:
    const char* startArchiveChild(Process*, const ArchiveChild& child) override {
        // Recorded before the refusal is returned, so a test can still learn the temporary file
        // names of a refused child.
        started.push_back(child);
        return refusal;
    }
    std::string installationDirectory() override { return "/opt/tolva"; }
    int serverPort() override { return 7300; }
    bool challengeOn() override { return secure; }
    void keyRingNames(std::string& keyRing, std::string& stash, std::string& label) override {
        // These three names come back as hexadecimal text in the connect-back argument:
        // /k/ring.kdb is 2F6B2F72696E672E6B6462.
        keyRing = "/k/ring.kdb";
        stash = "/k/ring.sth";
        label = "HALVEXSV1";
    }
    std::string quoteForShell(const std::string& text) override { return "'" + text + "'"; }

    std::vector<ArchiveChild> started;
    bool secure = false;
    // Null lets the start succeed; other text is handed back as the reason for the refusal.
    const char* refusal = nullptr;
};

class ArchiveChildren : public ::testing::Test {
protected:
    ArchiveChildren() {
        saved = db_data_dir;
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        setArchiveHooks(&hooks);
        dir.write("proj/a.txt", "a");
        // Connections are numbered from 1 and the last one is kept, so process is number 31, the
        // value looked for in the argument vectors.
        for (int i = 0; i < 31; ++i) process = connections.connect().process();
    }
    ~ArchiveChildren() override {
        // No child runs here to use up its temporary files, so they are removed by their recorded
        // names. For a file already gone, unlink just fails.
        for (const ArchiveChild& child : hooks.started) {
            ::unlink(child.firstFile.c_str());
            ::unlink(child.secondFile.c_str());
        }
        // Has to come while hooks still exists; the fixture's members are destroyed after this
        // body.
        setArchiveHooks(nullptr);
        resetProtectedPaths();
        FixedChallengeResponse::reset();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = saved;
    }

    // Turns a client's name into a path with the temporary directory as its root: /out.zip stands
    // for out.zip in that directory. A refusal fails the test but does not stop it.
    ClientPath path(const char* name) {
        ClientPath out;
        EXPECT_EQ(db_client_path(name, PathAccess::Read, out), nullptr) << name;
        return out;
    }

    TempDir dir;
    RecordingHooks hooks;
    testsupport::FakeConnectionHooks connections;
    Process* process = nullptr;
    char* saved = nullptr;
};

TEST_F(ArchiveChildren, ZipGetsItsSevenWordsAndTheFolderAsWorkingDirectory) {
    protectFile("/proj/secret.dtc", false);
    protectFile("/settings.dtc", true);
    ASSERT_EQ(db_archive_files(path("/out.zip"), path("/proj"), "", DefaultExcludedPatterns, "a \"quoted\" comment",
                               process),
              nullptr);
    ASSERT_EQ(hooks.started.size(), 1u);
    const ArchiveChild& child = hooks.started[0];
    // The program's own path comes first, then its seven words.
    ASSERT_EQ(child.arguments.size(), 8u);
    EXPECT_EQ(child.arguments[0], "/opt/tolva/etc/zip");
    EXPECT_EQ(child.arguments[1], "server");
    EXPECT_EQ(child.arguments[2], dir.file("out.zip"));
    EXPECT_EQ(child.arguments[3], "*");
    // The comment is not an argument itself. It is written to a temporary file and the child gets
    // that file's name, so the quotes in the text need no escaping.
    EXPECT_EQ(child.arguments[4], child.firstFile);
    EXPECT_EQ(child.arguments[5], "7300");
    EXPECT_EQ(child.arguments[6], "31");
    EXPECT_EQ(child.workingDirectory, dir.file("proj"));
    EXPECT_EQ(child.archivePath, dir.file("out.zip"));
    EXPECT_EQ(TempDir::read(child.firstFile), "a \"quoted\" comment");
    struct stat info {};
    ASSERT_EQ(::stat(child.firstFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The client may not read the protected file: it is left out, with its
    // temporary files; readable names and names elsewhere are not.
    const std::string& expression = child.arguments[7];
    // The names are relative to the archived folder, as the child sees them from its working
    // directory: /proj/secret.dtc is secret.dtc here.
    EXPECT_TRUE(matches(expression, "secret.dtc"));
    EXPECT_TRUE(matches(expression, "secret.dtc.tmp"));
    EXPECT_TRUE(matches(expression, "lock.dtc"));
    EXPECT_FALSE(matches(expression, "a.txt"));
    EXPECT_FALSE(matches(expression, "secret.dtcx"));
}

TEST_F(ArchiveChildren, TheAnswerTravelsMaskedInTheLogAndTheOlderFormGetsNone) {
    hooks.secure = true;
    FixedChallengeResponse::init();
    std::string text;
    std::string shown;
    // With the challenge on, the argument is the key ring, the stash and the label in hexadecimal,
    // then the answer and the port, joined by commas.
    ASSERT_TRUE(FormatCpioPortNoAndSslArgs(text, shown, false));
    EXPECT_EQ(text, "2F6B2F72696E672E6B6462,2F6B2F72696E672E737468,48414C564558535631," +
                        FixedChallengeResponse::calculatedHandshake + ",7300");
    EXPECT_EQ(shown.find(FixedChallengeResponse::calculatedHandshake), std::string::npos);
    // The last argument asks for the older form, which is a plain 0 even though the challenge is
    // still on.
    ASSERT_TRUE(FormatCpioPortNoAndSslArgs(text, shown, true));
    EXPECT_EQ(text, "0");
    hooks.secure = false;
    ASSERT_TRUE(FormatCpioPortNoAndSslArgs(text, shown, false));
    EXPECT_EQ(text, "7300");

    hooks.secure = true;
    ClientPath archive = path("/a.zip");
    ClientPath target = path("/back");
    // 0x1FFFFFFFF is 33 one bits. Its low 32 bits, read as a signed number, are -1, the last word
    // expected below.
    ASSERT_EQ(db_restore_files(&archive, &target, "doc/* *.txt", 0x1FFFFFFFFLL, process, false), nullptr);
    const ArchiveChild& child = hooks.started.at(0);
    // The search must not end in npos: the real argument at secretIndex does carry the answer,
    // while the text to be shown, checked next, lacks it.
    EXPECT_EQ(child.arguments.at(child.secretIndex).find(FixedChallengeResponse::calculatedHandshake) ==
                  std::string::npos,
              false);
    EXPECT_EQ(child.secretShown.find(FixedChallengeResponse::calculatedHandshake), std::string::npos);
    // The patterns are words of their own, then the number's low 32 bits.
    const std::vector<std::string> tail(child.arguments.end() - 4, child.arguments.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"31", "doc/*", "*.txt", "-1"}));
    EXPECT_EQ(child.arguments[1], "server");
    EXPECT_EQ(child.workingDirectory, dir.file("back"));
    // The first temporary file opens with the target as the client names it, /back, and not with
    // its place on disk.
    EXPECT_TRUE(TempDir::read(child.firstFile).rfind("/back\n", 0) == 0);
}

TEST_F(ArchiveChildren, RefusalsStartNothing) {
    EXPECT_STREQ(db_archive_files(path("/o.zip"), path("/proj"), "", "", std::string(65536, 'c'), process),
                 "Archive comment too long");
    ASSERT_EQ(::symlink("/tmp", dir.file("proj/elsewhere").c_str()), 0);
    // path() accepts names that lead through a link, so the refusal has to come from the archive
    // functions: here for a folder that is itself a link, below for a restore target beneath one.
    EXPECT_STREQ(db_archive_files(path("/o.zip"), path("/proj/elsewhere"), "", "", "", process), "Invalid path");
    ClientPath archive = path("/a.zip");
    ClientPath through = path("/proj/elsewhere/x");
    EXPECT_STREQ(db_restore_files(&archive, &through, "", 0, process, false), "Invalid path");
    EXPECT_STREQ(db_restore_files(nullptr, &through, "", 0, process, false), "null file name");
    EXPECT_STREQ(db_do_restore(&archive, nullptr, 0, process, false), "null directory name");
    // The hook records even a start it refuses, so an empty list shows that the calls above
    // stopped before asking for a child.
    EXPECT_TRUE(hooks.started.empty());
    std::string comment = "kept";
    // An archive that is not there is no error here, and the caller's text is left as it was.
    EXPECT_EQ(db_get_comment("/nowhere.zip", comment, true), nullptr);
    EXPECT_EQ(comment, "kept");

    // A start the server refuses leaves no temporary file behind.
    hooks.refusal = "Too many processes";
    ClientPath target = path("/back");
    EXPECT_STREQ(db_restore_files(&archive, &target, "", 0, process, false), "Too many processes");
    ASSERT_EQ(hooks.started.size(), 1u);
    EXPECT_NE(::access(hooks.started[0].firstFile.c_str(), F_OK), 0);
    EXPECT_NE(::access(hooks.started[0].secondFile.c_str(), F_OK), 0);
}

}  // namespace
