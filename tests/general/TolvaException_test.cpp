// Exceptions: template expansion, the brief and full forms with system error
// texts, source positions and inner exceptions, cloning, class names and the
// argument dump.
#include "general/DomainException.h"
#include "general/TolvaException.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using ArgsDef = TolvaException::ArgsDef;

// A subclass the way the socket layer derives one: it records a system error
// number and keeps its class when cloned.
class ErrnoException : public TolvaException {
public:
    ErrnoException(const char* file, int line, const ArgsDef& definition, int error)
        : TolvaException(file, line, definition) {
        // The number comes from the caller and is not read from errno here, so calls made while
        // the definition is built cannot change it.
        setSystemErrorNumber(error);
    }
    // An exception kept as an inner one is copied through cloneSelf. Without this override the
    // copy would have the class of the base, and the chain would show the wrong class name.
    std::unique_ptr<TolvaException> cloneSelf() const override { return std::make_unique<ErrnoException>(*this); }
};

namespace layer {
// Placed in a namespace to show that whatAmI gives the qualified name, "layer::NestedException".
class NestedException : public DomainException {
public:
    using DomainException::DomainException;
    std::unique_ptr<TolvaException> cloneSelf() const override { return std::make_unique<NestedException>(*this); }
};
}  // namespace layer

namespace {

// Each full rendering ends with this text, so a change of the version text must be repeated here.
const std::string kVersion = "v9.7.2.7(97832)";

std::string briefOf(const char* messageTemplate, const std::vector<std::pair<const char*, TolvaException::ArgVal>>& arguments) {
    ArgsDef definition("Test_Key", messageTemplate);
    for (const auto& [name, value] : arguments) definition.set(name, value);
    // what() points into the temporary exception, which lives until the returned string has been
    // built from it.
    return TolvaException("x.cpp", 1, definition).what();
}

struct ExpansionCase {
    const char* messageTemplate;
    std::vector<std::pair<const char*, TolvaException::ArgVal>> arguments;
    const char* expected;
};

TEST(TolvaExceptionTemplate, ExpandsNamedAndNumberedPlaceholders) {
    // A name starts with a letter and goes on through letters, digits and underscores; "%5d" and
    // "50% off" therefore stay as they are. A lone %s or %d is looked up by its letter and its
    // position among the placeholders, counted from 0 and including named ones: in "%NAME then %s"
    // the second is s1, not s0. A name without a value becomes "?", and "%%" becomes "%".
    const ExpansionCase cases[] = {
        {"no placeholders here", {}, "no placeholders here"},
        {"", {}, ""},
        {"%ACTION failed: %STRERROR", {{"ACTION", "open"}}, "open failed: ?"},
        {"%ACTION failed: %STRERROR", {{"ACTION", "open"}, {"STRERROR", "gone"}}, "open failed: gone"},
        {"100%% sure", {}, "100% sure"},
        {"50% off", {}, "50% off"},
        {"ends in %", {}, "ends in %"},
        {"%%%%", {}, "%%"},
        {"%%X is %X", {{"X", "1"}}, "%X is 1"},
        {"%s %s", {{"s0", "a"}, {"s1", "b"}}, "a b"},
        {"%NAME then %s", {{"NAME", "x"}, {"s1", "y"}, {"s0", "wrong"}}, "x then y"},
        {"%d items in %s", {{"d0", 3}, {"s1", "box"}}, "3 items in box"},
        {"%s%s%s", {{"s0", "a"}, {"s2", "c"}}, "a?c"},
        {"'%s' is not set", {{"s0", std::string("HOME")}}, "'HOME' is not set"},
        {"%s1 and %s", {{"s1", "named"}}, "named and named"},
        {"[%File_2x.y]", {{"File_2x", "f"}}, "[f.y]"},
        {"%5d", {}, "%5d"},
        {"count %N", {{"N", -42}}, "count -42"},
    };
    for (const ExpansionCase& c : cases) EXPECT_EQ(briefOf(c.messageTemplate, c.arguments), c.expected) << c.messageTemplate;
}

TEST(TolvaExceptionTemplate, ArgumentsFromTheDefinition) {
    // After the key and the template come pairs of name and value. Numbers and texts may be mixed,
    // as each value is kept as text.
    ArgsDef definition("Key", "%A/%B/%C/%D/%E", "A", 1, "B", "two", "C", std::string("three"), "D", "four", "A",
                       "again");
    definition.set("E", "five");
    TolvaException exception("f.cpp", 3, definition);
    // A later pair with the same name replaces the earlier one.
    EXPECT_STREQ(exception.what(), "again/two/three/four/five");
    EXPECT_EQ(exception.getProperty("B"), "two");
    // A missing name gives an empty text here, whereas in a template it is shown as "?".
    EXPECT_EQ(exception.getProperty("missing"), "");
    EXPECT_STREQ(exception.getMessageId(), "Key");
    EXPECT_EQ(TolvaException::ArgVal(static_cast<const char*>(nullptr)).text(), "");
}

TEST(TolvaExceptionTemplate, NoTemplateRendersNothing) {
    TolvaException empty;
    EXPECT_STREQ(empty.what(), "");
    EXPECT_EQ(empty.getMessageId(), nullptr);
    // The message is empty but its place stays, hence "; " directly before the version. The source
    // part is left out completely, as there is no position.
    EXPECT_EQ(std::string(empty.what(false)), "TolvaException: ; " + kVersion);
    EXPECT_STREQ(TolvaException(static_cast<const char*>(nullptr)).what(), "");
}

TEST(TolvaExceptionForms, TextOnlyHasNoSourcePosition) {
    TolvaException exception("Configuration Object is NULL");
    EXPECT_STREQ(exception.what(true), "Configuration Object is NULL");
    EXPECT_EQ(std::string(exception.what(false)), "TolvaException: Configuration Object is NULL; " + kVersion);
    EXPECT_EQ(exception.getMessageId(), nullptr);
}

TEST(TolvaExceptionForms, FullFormNamesClassSourceAndVersion) {
    // The build maps the source root away, so the position is relative to
    // the repository.
    const int line = __LINE__ + 1;
    DomainException exception(__FILE__, line, ArgsDef("Key", "bad %WHAT", "WHAT", "input"));
    EXPECT_STREQ(exception.what(true), "bad input");
    // The position is the file and line handed to the constructor; the class does not find them
    // out itself.
    EXPECT_EQ(std::string(exception.what(false)), "DomainException: bad input; tests/general/TolvaException_test.cpp(" +
                                                       std::to_string(line) + "); " + kVersion);
}

TEST(TolvaExceptionForms, SourcePathFromItsSourceFolderOn) {
    struct Case {
        const char* file;
        const char* position;
    };
    // The position starts at the first folder named src, with slashes or backslashes, whichever
    // kind comes first; a later src folder stays inside the text. The name must be whole, so
    // "/tmp/srcfile.cpp" is not cut, and a path without such a folder is kept in full.
    const Case cases[] = {
        {"/home/build/src/general/A.cpp", "/src/general/A.cpp"},
        {"C:\\work\\src\\general\\A.cpp", "\\src\\general\\A.cpp"},
        {"x\\src\\a/src/b.cpp", "\\src\\a/src/b.cpp"},
        {"x/src/a\\src\\b.cpp", "/src/a\\src\\b.cpp"},
        {"general/A.cpp", "general/A.cpp"},
        {"/tmp/srcfile.cpp", "/tmp/srcfile.cpp"},
    };
    for (const Case& c : cases) {
        TolvaException exception(c.file, 7, ArgsDef("Key", "m"));
        EXPECT_EQ(std::string(exception.what(false)), std::string("TolvaException: m; ") + c.position + "(7); " + kVersion);
    }
}

TEST(TolvaExceptionForms, SystemErrorTextInBothForms) {
    ErrnoException exception("io/File.cpp", 12, ArgsDef("Key", "open %s failed", "s0", "/x"), ENOENT);
    // The wording of strerror depends on the platform. Full stops at its end are taken off,
    // because the rendering is expected without them.
    std::string text = std::strerror(ENOENT);
    while (!text.empty() && text.back() == '.') text.pop_back();
    EXPECT_EQ(exception.getSystemErrorNumber(), ENOENT);
    // The system text follows the message after "; " in the brief form too; the full form puts the
    // source position behind both.
    EXPECT_EQ(std::string(exception.what(true)), "open /x failed; " + text);
    EXPECT_EQ(std::string(exception.what(false)),
              "ErrnoException: open /x failed; " + text + "; io/File.cpp(12); " + kVersion);
}

TEST(TolvaExceptionForms, InnerExceptionsFollowOnTheirOwnLines) {
    std::unique_ptr<DomainException> outer;
    {
        // The inner objects go away before the outer one is rendered.
        ErrnoException cause("a/src/Socket.cpp", 5, ArgsDef("K1", "connect failed"), ECONNREFUSED);
        TolvaException middle("b.cpp", 6, ArgsDef("K2", "no link to %HOST", "HOST", "h1"), &cause);
        // The outer exception has to hold its own copy of the whole chain, since middle and cause
        // end with this block.
        outer = std::make_unique<DomainException>("c.cpp", 7, ArgsDef("K3", "login failed"), &middle);
    }
    std::string refused = std::strerror(ECONNREFUSED);
    EXPECT_EQ(std::string(outer->what(true)), "login failed\nno link to h1\nconnect failed; " + refused);
    // Each line is a complete full form with its own class, position and version, the outermost
    // exception first.
    EXPECT_EQ(std::string(outer->what(false)),
              "DomainException: login failed; c.cpp(7); " + kVersion + "\n" +
                  "TolvaException: no link to h1; b.cpp(6); " + kVersion + "\n" +
                  "ErrnoException: connect failed; " + refused + "; /src/Socket.cpp(5); " + kVersion);

    // Cloning kept each inner exception's class and content.
    const TolvaException* middle = outer->getInnerException();
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->whatAmI(), "TolvaException");
    EXPECT_EQ(middle->getProperty("HOST"), "h1");
    const TolvaException& base = outer->getBaseException();
    // The cast succeeds only if the copy is still an ErrnoException, two levels down, and was not
    // reduced to its base class.
    EXPECT_NE(dynamic_cast<const ErrnoException*>(&base), nullptr);
    EXPECT_EQ(base.getInnerException(), nullptr);
    // The last exception of a chain is its own base, so getBaseException has an object to refer to
    // even without an inner one.
    EXPECT_EQ(&base.getBaseException(), &base);
}

TEST(TolvaExceptionForms, RenderingsAreMadeOnceAndKept) {
    TolvaException exception("f.cpp", 1, ArgsDef("K", "text"));
    const char* brief = exception.what();
    // Compares addresses: a second call gives the same text and builds no new one. The brief and
    // the full form are kept apart, so asking for one leaves the other valid.
    EXPECT_EQ(exception.what(), brief);
    EXPECT_EQ(exception.what(true), brief);
    const char* full = exception.what(false);
    EXPECT_EQ(exception.what(false), full);
    EXPECT_STRNE(brief, full);

    std::string out = "old content";
    // The text replaces what the string held and is not added to it.
    exception.what(out, true);
    EXPECT_EQ(out, "text");
}

TEST(TolvaExceptionForms, ThrownAndCaughtAsStandardException) {
    try {
        throw DomainException(__FILE__, __LINE__, ArgsDef("K", "%s went wrong", "s0", "it"));
    } catch (const std::exception& caught) {
        // Through the standard base class what() takes no argument, and gives the brief form.
        EXPECT_STREQ(caught.what(), "it went wrong");
    }
}

TEST(TolvaExceptionCopies, CopySharesTheInnerAndDropsTheRenderings) {
    TolvaException inner("inner");
    DomainException original("f.cpp", 2, ArgsDef("K", "outer"), &inner);
    // Rendered before the copy is made, so that there is a kept text the copy could wrongly take
    // over.
    const char* originalBrief = original.what();
    DomainException copy(original);
    // The same address: copying an exception does not clone the inner one again, both refer to one
    // object.
    EXPECT_EQ(copy.getInnerException(), original.getInnerException());
    EXPECT_NE(copy.what(), originalBrief);
    EXPECT_STREQ(copy.what(), "outer\ninner");

    TolvaException assigned("other");
    // Rendered on purpose before the assignment; if the old text were kept, the check after it
    // would still read "other".
    EXPECT_STREQ(assigned.what(), "other");
    assigned = original;
    EXPECT_STREQ(assigned.what(), "outer\ninner");
    EXPECT_EQ(assigned.getSourceLine(), 2);
}

TEST(TolvaExceptionCopies, CloneKeepsTheMostDerivedClass) {
    DomainException domain("f.cpp", 1, ArgsDef("K", "d"));
    std::unique_ptr<TolvaException> clone = domain.cloneSelf();
    EXPECT_NE(dynamic_cast<DomainException*>(clone.get()), nullptr);
    EXPECT_EQ(clone->whatAmI(), "DomainException");
    // The full form starts with the class name, so equal texts also show that the clone reports
    // the same class.
    EXPECT_STREQ(clone->what(false), domain.what(false));

    layer::NestedException nested("f.cpp", 1, ArgsDef("K", "n"));
    EXPECT_EQ(nested.cloneSelf()->whatAmI(), "layer::NestedException");
    EXPECT_EQ(std::string(nested.what(false)).rfind("layer::NestedException: n; ", 0), 0u);
}

TEST(TolvaExceptionDump, WritesTemplateAndArgumentsInNameOrder) {
    // Run in a child process so that what dump writes to the error output can be collected and
    // compared.
    testsupport::ChildResult result = testsupport::runInChild([] {
        TolvaException("f.cpp", 1, ArgsDef("K", "%B and %A", "B", "2", "A", "1")).dump();
        TolvaException().dump();
    });
    EXPECT_TRUE(result.exited);
    // The template is written unexpanded and the arguments are sorted by name, A before B although
    // B was given first. An exception without a template gives "Unknown exception".
    EXPECT_EQ(result.err, "%B and %A\n\tA=\"1\"\n\tB=\"2\"\nUnknown exception\n");
}

TEST(TolvaExceptionHelpers, SafeStrdup) {
    EXPECT_EQ(TolvaException::SafeStrdup(nullptr), nullptr);
    const char text[] = "copy me";
    char* copy = TolvaException::SafeStrdup(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    // The copy belongs to the caller and is released with free, not delete[].
    std::free(copy);
}

}  // namespace
