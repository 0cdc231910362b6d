// The byte buffer: growth, the cut rule with its dots, raw appends that are
// never cut, part copies, and formatting that never cuts a text.
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "general/StringFunctions.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Checks the byte buffer by building small contents and comparing bytes, length and capacity after
// each operation. Buffers from MkBuf(10) stay at their capacity and cut what does not fit, while
// those from NewBuf grow. Some functions return interned strings, which the caller has to release;
// they live in a string table shared by the whole process, so the fixture empties it after each
// test.
struct BufDeleter {
    void operator()(BUF* b) const { BufDelete(b); }
};
using BufPtr = std::unique_ptr<BUF, BufDeleter>;

// Built from the byte length and not up to the first zero, so contents with embedded zero bytes
// compare in full.
std::string content(const BUF* b) { return std::string(b->getContent(), static_cast<size_t>(b->getByteLen())); }

// Takes an interned result and releases it.
std::string interned(char* text) {
    // Releases the text when the function returns, which is after the returned std::string has
    // copied it.
    InternedString held(text);
    return text ? text : "(null)";
}

class Buffer : public ::testing::Test {
protected:
    // A reference left by one test would otherwise show up in the StrTab_Count checks of another.
    void TearDown() override { StrTab_Delete(); }
};

}  // namespace

TEST_F(Buffer, AppendThatDoesNotFitIsCutWithDots) {
    struct Case {
        int already;     // bytes in the buffer before the append
        size_t append;   // bytes appended
        std::string expected;
    };
    const std::string text = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes
    // With 5 of 10 bytes used, 5 are free: two letters and three dots. With 8 used only two dots
    // fit, and a full buffer stays as it is. An append that fits exactly, such as 0 + 10 or 6 + 4,
    // gets no dots.
    for (const Case& c : {Case{5, 20, "xxxxxAB..."}, Case{8, 20, "xxxxxxxx.."}, Case{7, 20, "xxxxxxx..."},
                          Case{10, 20, "xxxxxxxxxx"}, Case{0, 10, "ABCDEFGHIJ"}, Case{0, 11, "ABCDEFG..."},
                          Case{6, 4, "xxxxxxABCD"}}) {
        BufPtr b(MkBuf(10));
        BufCat(b.get(), std::string(static_cast<size_t>(c.already), 'x').c_str());
        BufCat(b.get(), text.substr(0, c.append).c_str());
        EXPECT_EQ(content(b.get()), c.expected) << c.already << " + " << c.append;
        EXPECT_EQ(b->getByteLen(), static_cast<int>(c.expected.size()));
        EXPECT_EQ(b->getUnicodeLength(), b->getByteLen());  // terminated at the length
        EXPECT_EQ(b->capacity, 10);
    }
}

TEST_F(Buffer, GrowthByHalfPlusWhatIsNeeded) {
    BufPtr b(NewBuf());
    EXPECT_EQ(b->capacity, 20);
    // 20 plus its half is 30, which is larger than the 25 bytes needed.
    BufCat(b.get(), std::string(25, 'a').c_str());
    EXPECT_EQ(b->capacity, 30);
    EXPECT_EQ(b->getByteLen(), 25);

    BufPtr c(NewBuf());
    BufCat(c.get(), std::string(40, 'b').c_str());
    EXPECT_EQ(c->capacity, 70);  // 30 is not larger than 40: 40 is added
    // Now 80 bytes are needed and 70 + 35 = 105 is enough, so nothing is added beyond the half.
    BufCat(c.get(), std::string(40, 'c').c_str());
    EXPECT_EQ(c->capacity, 105);
    EXPECT_EQ(content(c.get()), std::string(40, 'b') + std::string(40, 'c'));

    // Many small appends keep every byte.
    BufPtr d(NewBuf());
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        std::string piece = std::to_string(i) + ",";
        BufCat(d.get(), piece.c_str());
        expected += piece;
    }
    EXPECT_EQ(content(d.get()), expected);
}

TEST_F(Buffer, FailedGrowthCutsTheAppend) {
    BufPtr b(MkBuf(10));
    // Static, so the lambda can count without a capture. The reset keeps the count right when the
    // test is repeated in one process.
    static int calls;
    calls = 0;
    SetBufOverFlow(b.get(), [](BUF*, int needed) {
        ++calls;
        EXPECT_EQ(needed, 12);
    });  // a handler that cannot grow: called once, then the cut
    BufCat(b.get(), "0123456789AB");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(content(b.get()), "0123456...");
}

TEST_F(Buffer, BinaryAppendsAreWholeOrNothing) {
    // The zero bytes and the byte above 0x7F would expose an append that stops at a terminator or
    // treats its input as text.
    const char bytes[] = {'a', '\0', 'b', '\xff', 'c', '\0'};
    BufPtr b(MkBuf(10));
    BufCatBinary(b.get(), bytes, 6);
    EXPECT_EQ(content(b.get()), std::string(bytes, 6));
    BufCatBinary(b.get(), bytes, 5);  // 11 bytes do not fit: dropped whole
    EXPECT_EQ(b->getByteLen(), 6);
    BufCatBinary(b.get(), bytes, 4);  // exactly fits
    EXPECT_EQ(b->getByteLen(), 10);
    // The terminator lies behind the ten content bytes, so the storage has to be larger than the
    // capacity says.
    EXPECT_EQ(b->getContent()[10], '\0');
    BufCatBinary(b.get(), bytes, 0);
    BufCatBinary(b.get(), bytes, -3);
    EXPECT_EQ(b->getByteLen(), 10);

    BufPtr grows(NewBuf());
    // Only the count passed in can give the length here; measured as a C string, these bytes would
    // have length 0.
    std::string big(1000, '\0');
    BufCatBinary(grows.get(), big.data(), 1000);
    EXPECT_EQ(grows->getByteLen(), 1000);
    EXPECT_GE(grows->capacity, 1000);
}

TEST_F(Buffer, SmallChanges) {
    BufPtr b(NewBuf());
    BufCat(b.get(), "ab");
    BufDel(b.get(), 3);  // more than there is: nothing
    EXPECT_EQ(content(b.get()), "ab");
    BufDel(b.get(), 1);
    EXPECT_EQ(content(b.get()), "a");
    BufCatChar(b.get(), 'z');
    BufCatChar(b.get(), 0);  // a zero byte appends nothing
    BufCat(b.get(), nullptr);
    EXPECT_EQ(content(b.get()), "az");
    // The content is "az", so index 1 is its last byte. Indexes 2 and -1 lie outside and read as
    // 0.
    EXPECT_EQ(BufGetChar(b.get(), 1), 'z');
    EXPECT_EQ(BufGetChar(b.get(), 2), 0);
    EXPECT_EQ(BufGetChar(b.get(), -1), 0);
    BufCatChar(b.get(), 0xE9);
    // The byte comes back as a positive value, not sign-extended as a plain signed char would be.
    EXPECT_EQ(BufGetChar(b.get(), 2), 0xE9);
    // These compare pointers: a buffer with content hands out its own storage without a copy, and
    // an emptied one gives the shared Str_NullStr.
    EXPECT_EQ(BufGetTempString(b.get()), b->getContent());

    BufUpperCase(b.get());
    EXPECT_EQ(content(b.get()), "AZ\xE9");  // only ASCII letters change case
    BufLowerCase(b.get());
    EXPECT_EQ(content(b.get()), "az\xE9");

    EXPECT_EQ(BufEmpty(b.get()), b->getContent());
    EXPECT_EQ(b->getByteLen(), 0);
    EXPECT_STREQ(b->getContent(), "");
    EXPECT_EQ(BufGetTempString(b.get()), Str_NullStr);
    BufUpperCase(b.get());
    EXPECT_EQ(b->getByteLen(), 0);
}

TEST_F(Buffer, RangesAndParts) {
    BufPtr source(NewBuf());
    BufCat(source.get(), "abcdef");
    struct Range {
        int first, last;
        std::string appended;
    };
    // Both ends are inclusive, so 1..3 of "abcdef" is "bcd". A last index beyond the end is
    // clipped, as in 4..99, while a negative first, a first beyond the end or a reversed range
    // appends nothing.
    for (const Range& r : {Range{1, 3, "bcd"}, Range{4, 99, "ef"}, Range{0, 0, "a"}, Range{6, 9, ""},
                           Range{-1, 3, ""}, Range{3, 2, ""}}) {
        BufPtr target(NewBuf());
        BufCat(target.get(), ">");
        BufCatRange(target.get(), source.get(), r.first, r.last);
        EXPECT_EQ(content(target.get()), ">" + r.appended) << r.first << ".." << r.last;
    }
    // The bytes are read from the buffer being extended. The nine bytes that result are the source
    // for the part cases below.
    BufCatRange(source.get(), source.get(), 0, 2);  // from itself
    EXPECT_EQ(content(source.get()), "abcdefabc");

    struct Part {
        int first, last, flags;
        std::string expected;
    };
    // The flags decide which index counts: with BUF_FROM alone the last index 0 is ignored and
    // "cdefabc" results, and BUF_TO alone ignores the first. BUF_WHOLE overrides both, as 5..5
    // shows.
    for (const Part& p : {Part{0, 0, BUF_WHOLE, "abcdefabc"}, Part{2, 0, BUF_FROM, "cdefabc"},
                          Part{0, 2, BUF_TO, "abc"}, Part{2, 4, BUF_FROM | BUF_TO, "cde"},
                          Part{9, 12, BUF_FROM | BUF_TO, ""}, Part{4, 3, BUF_FROM | BUF_TO, ""},
                          Part{3, 99, BUF_FROM | BUF_TO, "defabc"}, Part{5, 5, BUF_WHOLE | BUF_FROM, "abcdefabc"}}) {
        EXPECT_EQ(interned(BufGetString(source.get(), p.first, p.last, p.flags)), p.expected)
            << p.first << ".." << p.last << " flags " << p.flags;
        BufPtr target(NewBuf());
        BufCat(target.get(), "old");
        // Unlike BufCatRange, this replaces what the target held, so "old" must be gone.
        CopyBufToBuf(target.get(), source.get(), p.first, p.last, p.flags);
        EXPECT_EQ(content(target.get()), p.expected);
    }

    BufPtr empty(NewBuf());
    EXPECT_EQ(BufGetString(empty.get(), 0, 0, BUF_WHOLE), Str_NullStr);
}

TEST_F(Buffer, PartsNeverEndInsideAUtf8Character) {
    BufPtr b(NewBuf());
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xA9 escape.
    BufCat(b.get(), "a\xC3\xA9" "b");  // a, e-acute in two bytes, b
    // Index 1 is the first byte of the two-byte character, so the part steps back to "a". Index 2
    // completes the character and keeps it.
    EXPECT_EQ(interned(BufGetString(b.get(), 0, 1, BUF_TO)), "a");
    EXPECT_EQ(interned(BufGetString(b.get(), 0, 2, BUF_TO)), "a\xC3\xA9");
}

TEST_F(Buffer, InternedResults) {
    BufPtr b(NewBuf());
    BufCat(b.get(), "head");
    char* joined = BufConcatStr(b.get(), "-tail");
    EXPECT_STREQ(joined, "head-tail");
    // The result carries one reference, which the caller gives back with Str_Delete_Ex.
    EXPECT_EQ(StrTab_Count(joined), 1);
    Str_Delete_Ex(nullptr, joined);
    EXPECT_EQ(interned(BufConcatStr(b.get(), nullptr)), "head");
    BufPtr empty(NewBuf());
    EXPECT_EQ(BufConcatStr(empty.get(), ""), Str_NullStr);

    // A raw pointer, because BufSaveDelete also deletes the buffer and a BufPtr would delete it a
    // second time.
    BUF* saved = NewBuf();
    BufCat(saved, "kept");
    char* text = BufSaveDelete(saved);
    EXPECT_STREQ(text, "kept");
    EXPECT_EQ(StrTab_Count(text), 1);
    Str_Delete_Ex(nullptr, text);
}

TEST_F(Buffer, FormattingNeverCutsNorMisreads) {
    // The estimate is too small for "%.20e" and sizes nothing for "%o"; the
    // formatted texts are whole all the same.
    BufPtr b(NewBuf());
    BufSprl(b.get(), "%.20e|%o|%s", 1.0, 8, "after");
    char expected[128];
    std::snprintf(expected, sizeof expected, "%.20e|%o|%s", 1.0, 8, "after");
    EXPECT_EQ(content(b.get()), expected);
    // The text has 26 characters and needs 27 bytes with its terminator; the estimate is below
    // that, so the formatting above cannot have relied on it.
    EXPECT_LT(print_buf_size("%.20e", 1.0), static_cast<int>(std::strlen("1.00000000000000000000e+00")) + 1);

    std::string longText(5000, 'q');
    BufPtr c(NewBuf());
    BufSpr(c.get(), "<%s>", longText.c_str());
    EXPECT_EQ(content(c.get()), "<" + longText + ">");

    // Without a growth handler the buffer's own cut rule still applies.
    BufPtr small(MkBuf(10));
    // The full text "123456-789012" has 13 bytes, so seven are kept and three dots fill the ten.
    BufSprl(small.get(), "%d-%d", 123456, 789012);
    EXPECT_EQ(content(small.get()), "123456-...");

    HeapText direct(StrSprl("%s=%d", "x", 42));
    EXPECT_STREQ(direct.get(), "x=42");
    // 1.5 is exact in binary, so the 29 digits after the 5 are zeros.
    EXPECT_EQ(interned(Str_Spr("%.30f", 1.5)), std::string("1.") + "5" + std::string(29, '0'));
}

TEST_F(Buffer, StringObjects) {
    std::string s;
    StringSprl(s, "%s %d", "first", 1);
    // Appends to the string, as the combined text below shows.
    StringSprlNLS(s, "; %s", "second");
    EXPECT_EQ(s, "first 1; second");

    struct Case {
        std::string text;
        char byte;
        const char* replacement;
        std::string expected;
    };
    // In the first two cases the replacement contains the byte searched for. Inserted text must
    // not be searched again, or "aaa" would never be finished instead of becoming six letters.
    for (const Case& c : {Case{"a/b/c", '/', "\\/", "a\\/b\\/c"}, Case{"aaa", 'a', "aa", "aaaaaa"},
                          Case{"x.y", '.', "", "xy"}, Case{"none", 'z', "Z", "none"}}) {
        std::string text = c.text;
        replaceChars(text, c.byte, c.replacement);
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(Buffer, ScopeObjectOwnsItsBuffer) {
    BUFFER scoped;
    ASSERT_NE(scoped.getBuf(), nullptr);
    BufCat(scoped.getBuf(), "abc");
    EXPECT_STREQ(scoped.c_str(), "abc");
    // Overwrites one byte in place, and c_str() shows the change at once.
    scoped.getBuf()->setChar(1, 'X');
    EXPECT_STREQ(scoped.c_str(), "aXc");
    scoped.getBuf()->setByteLen(INT_MAX);  // kept within the capacity
    EXPECT_LE(scoped.getBuf()->getByteLen(), scoped.getBuf()->capacity);
}
