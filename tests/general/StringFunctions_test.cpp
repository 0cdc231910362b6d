// Edge cases of the string functions, as tables where the cases share a form.
#include "general/StringFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class StringFunctions : public ::testing::Test {
protected:
    // Runs after each test, so the reference counts compared in one test do not depend on texts
    // that another one left interned.
    void TearDown() override { StrTab_Delete(); }
};

// Takes an interned result and releases it.
std::string interned(char* text) {
    // Releases the text when the function returns. The std::string to be returned is built before
    // that, so it is copied while the text is still held.
    InternedString held(text);
    return text ? text : "(null)";
}

}  // namespace

TEST_F(StringFunctions, SubStringsAndConcatenation) {
    struct Case {
        // Positions count from 0 and the last one is included: 2 to 4 of "abcdef" is "cde".
        int first, last;
        const char* expected;
    };
    // A last position past the end is cut back, so 5 to 8 gives "f". A reversed range, a start at
    // or past the end (6 in a text of six) and a negative start give the empty text.
    for (const Case& c : {Case{2, 4, "cde"}, Case{4, 2, ""}, Case{10, 12, ""}, Case{3, 3, "d"}, Case{0, 99, "abcdef"},
                          Case{5, 8, "f"}, Case{6, 6, ""}, Case{-1, 2, ""}}) {
        char* part = Str_SubStr_Ex(nullptr, "abcdef", c.first, c.last);
        if (!*c.expected) {
            // Compares addresses: an empty result has to be the shared Str_NullStr itself, not
            // another empty text.
            EXPECT_EQ(part, Str_NullStr) << c.first << ".." << c.last;
        }
        EXPECT_EQ(interned(part), c.expected) << c.first << ".." << c.last;
    }

    // With one side null the other is saved, so every result is released alike.
    char* kept = Str_Save_Ex(nullptr, "left");
    char* onlyLeft = Str_Cat_Ex(nullptr, kept, nullptr);
    EXPECT_EQ(onlyLeft, kept);
    // The result is the very same interned text with a second reference, so it needs its own
    // release; the first reference is kept until the end of this block.
    EXPECT_EQ(StrTab_Count(kept), 2);
    Str_Delete_Ex(nullptr, onlyLeft);
    char* onlyRight = Str_Cat_Ex(nullptr, nullptr, "right");
    EXPECT_EQ(StrTab_Count(onlyRight), 1);
    Str_Delete_Ex(nullptr, onlyRight);
    EXPECT_EQ(Str_Cat_Ex(nullptr, nullptr, nullptr), Str_NullStr);
    EXPECT_EQ(Str_Cat_Ex(nullptr, "", ""), Str_NullStr);
    char* joined = Str_Cat_Ex(nullptr, kept, "-right");
    // Saving the same text again inside the comparison adds a reference. That is why the count is
    // 2 afterwards and two releases follow.
    EXPECT_EQ(joined, Str_Save_Ex(nullptr, "left-right"));
    EXPECT_EQ(StrTab_Count(joined), 2);
    Str_Delete_Ex(nullptr, joined);
    Str_Delete_Ex(nullptr, joined);
    Str_Delete_Ex(nullptr, kept);

    EXPECT_EQ(interned(itos(-42)), "-42");
    EXPECT_EQ(interned(Str_Spr("%s/%05d", "x", 7)), "x/00007");
}

TEST_F(StringFunctions, Justification) {
    struct Case {
        const char* text;
        int width;
        just justification;
        const char* expected;
    };
    // With an odd remainder the extra blank goes to the left: "ab" in 7 leaves five, three before
    // and two after. A text longer than the width is cut to one byte less than the width, so eight
    // letters in 6 give "abcde", without padding. In the row with the three-byte character, the
    // cut after three bytes falls inside it, and "x" alone remains.
    for (const Case& c : {Case{"ab", 6, JUST_LEFT, "ab    "}, Case{"ab", 6, JUST_CENTER, "  ab  "},
                          Case{"ab", 7, JUST_CENTER, "   ab  "}, Case{"ab", 6, JUST_RIGHT, "    ab"},
                          Case{"ab", 6, JUST_LEFT_RIGHT, "    ab"}, Case{"abcdef", 6, JUST_LEFT, "abcdef"},
                          Case{"abcdefgh", 6, JUST_RIGHT, "abcde"}, Case{nullptr, 3, JUST_LEFT, "   "},
                          Case{"x\xE2\x82\xAC" "y", 4, JUST_LEFT, "x"},  // the cut drops a split character
                          Case{"abc", 0, JUST_LEFT, ""}}) {
        char buffer[32];
        // A byte that the function fails to write then shows up as '#' in the comparison, instead
        // of passing by chance as a zero.
        std::memset(buffer, '#', sizeof buffer);
        strjust(buffer, c.text, c.width, c.justification);
        EXPECT_STREQ(buffer, c.expected) << (c.text ? c.text : "(null)") << " width " << c.width;
    }
    EXPECT_EQ(interned(str_justify(JUST_LEFT)), "Left");
    EXPECT_EQ(interned(str_justify(JUST_CENTER)), "Center");
    EXPECT_EQ(interned(str_justify(JUST_RIGHT)), "Right");
    EXPECT_EQ(interned(str_justify(JUST_LEFT_RIGHT)), "Left and Right");
}

TEST_F(StringFunctions, CaseInsensitiveComparison) {
    struct Case {
        const char* a;
        const char* b;
        int cistr;  // cistrcmp
        int vcistr; // vcistrcmp
    };
    // Null sorts before any text, and a text before its own extension. Where a letter follows an
    // escaped byte the literal is split, because "\xE9Ab" would read A and b as further
    // hexadecimal digits.
    for (const Case& c : {Case{"Abc", "aBC", 0, 0}, Case{"abc", "abd", -1, -1}, Case{"abd", "ABC", 1, 1},
                          Case{nullptr, "x", -1, -1}, Case{"x", nullptr, 1, 1}, Case{"ab", "abc", -1, -1},
                          Case{"", "", 0, 0}, Case{"[", "a", -1, -1},  // '[' sorts below the folded 'a'
                          // From the first byte of 128 or more, a case difference breaks the tie.
                          Case{"\xE9" "Ab", "\xE9" "ab", -1, 0}, Case{"\xE9" "ab", "\xE9" "Ab", 1, 0},
                          Case{"\xE9" "ac", "\xE9" "AB", 1, 1}}) {
        EXPECT_EQ(cistrcmp(c.a, c.b), c.cistr) << (c.a ? c.a : "null") << " ~ " << (c.b ? c.b : "null");
        EXPECT_EQ(vcistrcmp(c.a, c.b), c.vcistr) << (c.a ? c.a : "null") << " ~ " << (c.b ? c.b : "null");
    }
    const char* same = "Same";
    EXPECT_EQ(cistrcmp(same, same), 0);
    // The whole text has to match; unlike cistrmatch without the exact flag, a mere beginning such
    // as "Port" is refused.
    EXPECT_TRUE(caseInsensitiveMatch("PortNumber", "portnumber"));
    EXPECT_FALSE(caseInsensitiveMatch("Port", "portnumber"));

    // The case flag: the lower-case letter sorts first at once.
    EXPECT_EQ(agentStringsCompare("abc", "Abc"), -1);
    EXPECT_EQ(agentStringsCompare("Abc", "abc"), 1);
    EXPECT_EQ(agentStringsCompare("Abc", "abd"), 1);  // the case difference comes first

    // A text of white space counts as empty and equals null, and it sorts before any text with
    // content. The last argument asks for the case to matter.
    EXPECT_EQ(strcomp("  ", nullptr, true), 0);  // two void texts
    EXPECT_EQ(strcomp(" \t", "a", true), -1);
    EXPECT_EQ(strcomp("a", "", false), 1);
    EXPECT_EQ(strcomp("ABC", "abc", false), 0);
    // Upper case sorts first here, the opposite of agentStringsCompare above.
    EXPECT_LT(strcomp("ABC", "abc", true), 0);
}

TEST_F(StringFunctions, Matching) {
    struct Case {
        const char* word;
        const char* name;
        bool prefix;  // exact false
        bool exact;
    };
    // The first text is an abbreviation of the second, not the other way round, so "portnumberx"
    // fails against "portnumber". An empty word is the beginning of any name but equals none of
    // these, and null on either side matches nothing.
    for (const Case& c : {Case{"PORT", "portnumber", true, false}, Case{"portnumber", "PORTNUMBER", true, true},
                          Case{"portx", "portnumber", false, false}, Case{"portnumberx", "portnumber", false, false},
                          Case{"", "anything", true, false}, Case{nullptr, "a", false, false},
                          Case{"a", nullptr, false, false},
                          // Past the ASCII part only letters of the byte table match, by the
                          // system's case mapping, which leaves bytes of 128 and more alone.
                          Case{"\xC9t", "\xC9T", true, true}, Case{"\xC9", "\xE9", false, false}}) {
        EXPECT_EQ(cistrmatch(c.word, c.name, false), c.prefix) << (c.word ? c.word : "null");
        EXPECT_EQ(cistrmatch(c.word, c.name, true), c.exact) << (c.word ? c.word : "null");
    }

    EXPECT_TRUE(issubstring("needle", "haystack with a needle", true));
    EXPECT_FALSE(issubstring("NEEDLE", "haystack with a needle", true));
    // The third argument switches case sensitivity on; with false the same needle is found.
    EXPECT_TRUE(issubstring("NEEDLE", "haystack with a needle", false));
    EXPECT_FALSE(issubstring(" ", "a b", false));  // a void needle finds nothing
    EXPECT_FALSE(issubstring("a", nullptr, false));
}

TEST_F(StringFunctions, FileArgumentSplitting) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // Quotes are removed just when they enclose a whole word; a quote that is never closed stays
    // in the word. White space after the last word yields one more, empty word, while white space
    // at the front yields none.
    for (const Case& c : {Case{"prog \"a b\" c", {"prog", "a b", "c"}},
                          Case{"prog \"a b\" c ", {"prog", "a b", "c", ""}},
                          Case{"  prog\t-x  ", {"prog", "-x", ""}},
                          Case{"prog a\"b c\"d", {"prog", "a\"b c\"d"}},  // quotes inside a word stay
                          Case{"prog \"\" \"", {"prog", "", "\""}},
                          Case{"prog \"open", {"prog", "\"open"}},
                          Case{"\"/usr/my prog\" x", {"/usr/my prog", "x"}},
                          Case{"", {}},
                          Case{nullptr, {}}}) {
        char* words[8];
        // Starts as something other than null, so the check below can tell that an empty line
        // really sets it to null.
        char* program = Str_NullStr;
        int count = strFileArgs(c.line, &program, words, 8);
        // Has to end the test on a mismatch, since the count then indexes both the array and the
        // expected words.
        ASSERT_EQ(count, static_cast<int>(c.words.size())) << (c.line ? c.line : "null");
        for (int i = 0; i < count; ++i) EXPECT_EQ(words[i], c.words[i]) << c.line << " word " << i;
        EXPECT_EQ(words[count], nullptr);
        // The program is the same pointer as the first word and not a further reference, so
        // releasing the words covers it too.
        EXPECT_EQ(program, count ? words[0] : nullptr);
        Str_DeleteWords(words);
    }
}

TEST_F(StringFunctions, FileArgumentSplittingNeverWritesPastTheArray) {
    char* words[4] = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(strFileArgs("a b c", nullptr, words, 4), 3);  // three words and the null entry fit
    Str_DeleteWords(words);

    char* tooFew[4];
    // Any address that the function could not produce by itself will do; it is compared and never
    // read through.
    char* guard = reinterpret_cast<char*>(&words);
    tooFew[3] = guard;
    char* program = Str_NullStr;
    // The array has four entries but the function is told three. Four words and the closing null
    // would need five, so it reports -1, leaves an empty list with null in front and sets the
    // program to null.
    EXPECT_EQ(strFileArgs("a b c d", &program, tooFew, 3), -1);
    EXPECT_EQ(tooFew[0], nullptr);
    EXPECT_EQ(tooFew[3], guard);  // untouched beyond the capacity
    EXPECT_EQ(program, nullptr);
    // With no capacity there is not even room for the closing null, so one word already fails.
    EXPECT_EQ(strFileArgs("a", nullptr, tooFew, 0), -1);
}

TEST_F(StringFunctions, EscapingAndQuotes) {
    // The second argument lists the characters that get a backslash in front. The backslash is
    // among them, so the original can be recovered; with an empty list the text stays as it is.
    EXPECT_EQ(interned(Str_Escaped("say \"hi\" \\ bye", "\\\"")), "say \\\"hi\\\" \\\\ bye");
    EXPECT_EQ(interned(Str_Escaped("plain", "")), "plain");
    EXPECT_EQ(interned(Str_Unescaped("a\\\\b\\c", '\\')), "a\\bc");  // a doubled escape leaves one
    EXPECT_EQ(interned(Str_Unescaped("\\\"q\\\"", '\\')), "\"q\"");
    struct Case {
        const char* text;
        const char* expected;
    };
    // Quotes go just when both are there with something between them: a lone pair stays, and so
    // does a text with an opening quote alone.
    for (const Case& c : {Case{"\"abc\"", "abc"}, Case{"\"a\"", "a"}, Case{"\"\"", "\"\""}, Case{"\"ab", "\"ab"},
                          Case{"x", "x"}}) {
        EXPECT_EQ(interned(withoutSurroundingQuotes(c.text)), c.expected) << c.text;
    }
    // Blanks, brackets, quotes and the slash each become an underscore, without merging
    // neighbours, whereas the dot is dropped: "file.txt/it's" turns into "filetxt_it_s".
    EXPECT_EQ(interned(generateICUStringID("Save (as) file.txt/it's \"x\"")), "String_Auto_Save__as__filetxt_it_s__x_");
}

TEST_F(StringFunctions, Utf8SafeCopy) {
    struct Case {
        const char* source;
        size_t size;
        std::string expected;
    };
    // The size includes the closing zero. With 4, three bytes fit: "a" and two bytes of the
    // four-byte character, which are dropped again. With 6 the character fits whole.
    for (const Case& c : {Case{"a\xF0\x9F\x98\x80", 4, "a"},            // a 4-byte character split
                          Case{"a\xF0\x9F\x98\x80", 6, "a\xF0\x9F\x98\x80"},  // whole
                          Case{"ab\xC3\xA9", 4, "ab"}, Case{"ab\xC3\xA9", 5, "ab\xC3\xA9"},
                          Case{"abcdef", 4, "abc"}, Case{"ab", 8, "ab"},
                          Case{"\x80\x80\x80\x80", 3, "\x80\x80"}}) {  // no lead byte: unchanged
        char destination[16];
        // The buffer is not cleared first, so the comparison relies on the function ending the
        // text itself.
        zek_strncpy(destination, c.source, c.size);
        EXPECT_EQ(std::string(destination), c.expected) << c.size;
    }
}

TEST_F(StringFunctions, BufferSizeEstimate) {
    // The result includes one byte for the closing zero: 23 for the number and 1 more.
    EXPECT_EQ(print_buf_size("%d", 5), 24);
    EXPECT_EQ(print_buf_size("ab%s", "abc"), 6);
    // A width larger than the text replaces its length, so this is 5 + 1; for "%30d" below, 30
    // replaces the usual 23 in the same way.
    EXPECT_EQ(print_buf_size("%5s", "ab"), 6);
    EXPECT_EQ(print_buf_size("%%"), 2);
    EXPECT_EQ(print_buf_size("%s", nullptr), 7);          // "(null)"
    EXPECT_EQ(print_buf_size("%.2s", "abcdef"), 3);      // the precision is the field
    EXPECT_EQ(print_buf_size("%+#d", 1), 1 + 1 + 2 + 23);
    EXPECT_EQ(print_buf_size("%30d", 1), 31);
    // The width comes from the arguments, which takes one more of them before the value: 40 + 1.
    EXPECT_EQ(print_buf_size("%*d", 40, 1), 41);
    EXPECT_EQ(print_buf_size("%c", 'x'), 2);
    EXPECT_EQ(print_buf_size("%e", 1.0), 14);
    EXPECT_EQ(print_buf_size("%f", 2.0), 16);
    // The estimate for "%f" depends on the size of the value, so the argument really is read: 2.0
    // needs 16 bytes, this one 318.
    EXPECT_EQ(print_buf_size("%f", 2e7), 318);
    // Two decimals in place of the default six take four off the 15.
    EXPECT_EQ(print_buf_size("%.2f", 2.0), 1 + 15 - 4);
    EXPECT_EQ(print_buf_size("%p", nullptr), 21);
    // The text after the number shows that the 64-bit argument was taken at its full width;
    // otherwise the pointer for "%s" would be read from the wrong place.
    EXPECT_EQ(print_buf_size("%lld|%s", 1LL << 40, "abc"), 1 + 23 + 1 + 3);
    EXPECT_EQ(print_buf_size("%I64d%s", 1LL << 40, "abc"), 1 + 23 + 3);
    EXPECT_EQ(print_buf_size("%Ix"), 1 + 1);  // "I" ends the conversion; "x" is plain text
    // A conversion outside the table adds nothing but still takes its argument.
    EXPECT_EQ(print_buf_size("%o%s", 8, "abc"), 1 + 3);
}

TEST_F(StringFunctions, SmallHelpers) {
    EXPECT_TRUE(Str_Null(nullptr));
    EXPECT_TRUE(Str_Null(""));
    EXPECT_FALSE(Str_Null(" "));
    EXPECT_TRUE(isvoid(nullptr));
    EXPECT_TRUE(isvoid(" \t\r\n\v\f"));
    EXPECT_FALSE(isvoid("\xA0"));  // printable only, not white space
    EXPECT_FALSE(isvoid(" x "));
    EXPECT_TRUE(isvoid(std::string("  ")));
    EXPECT_TRUE(isASCII("plain"));
    EXPECT_FALSE(isASCII("caf\xE9"));
    // Even 0 gives 20, so the result is not the number of digits of the value and can serve as a
    // size but not as a text length.
    EXPECT_EQ(integer64Length(0), 20);
    EXPECT_EQ(zek_strlen("abc"), 3);

    // An array and not a literal, because both functions change the text in place. The second call
    // works on the result of the first, and the byte above 127 is left alone by both.
    char upper[] = "abc\xE9";
    EXPECT_STREQ(Str_UpperCase(upper), "ABC\xE9");
    EXPECT_STREQ(Str_LowerCase(upper), "abc\xE9");

    EXPECT_STREQ(path_stripped("/a/b/c.txt", false), "c.txt");
    // With the flag, a slash behind a backslash belongs to the name and does not separate, so the
    // text stays whole; the plain slash in the next line still does.
    EXPECT_STREQ(path_stripped("a\\/b", true), "a\\/b");
    EXPECT_STREQ(path_stripped("a\\/b/c", true), "c");
    EXPECT_STREQ(path_stripped("dir/", false), "");

    // An empty text takes no heap memory but gives the shared Str_NullStr, which Str_Deallocate
    // must therefore leave alone, as checked below.
    EXPECT_EQ(Str_Allocate(""), Str_NullStr);
    HeapText copy(Str_Allocate("heap"));
    EXPECT_STREQ(copy.get(), "heap");
    // A negative length is answered with null instead of an allocation.
    EXPECT_EQ(Str_AllocateLen(-1), nullptr);
    HeapText room(Str_AllocateLen(4));
    EXPECT_STREQ(room.get(), "");
    Str_Deallocate(Str_NullStr);  // left alone
    EXPECT_EQ(Str_WcharAllocateLen(-1), nullptr);
    Str_WcharDeallocate(Str_WcharAllocateLen(3));

    TemporaryUnicodeString temporary("temp");
    EXPECT_STREQ(temporary.get(), "temp");
    // Null stays null and does not become an empty text.
    EXPECT_EQ(TemporaryUnicodeString(nullptr).get(), nullptr);
}
