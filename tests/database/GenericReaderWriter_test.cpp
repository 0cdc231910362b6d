// The generic reader and writer over token streams and over XML, and the
// XML reader and writer behind them.
#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "generic/Message.h"
#include "tests/support/ThrownMessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace {

using testsupport::bodyOf;
using testsupport::expectThrows;

// Open token streams are global state: token_write_failed and token_read_failed take no handle.
// Resetting before and after each test keeps a stream left open by a failed assertion from
// reaching the next one.
class GenericReaderWriter : public ::testing::Test {
protected:
    void SetUp() override { token_reset(); }
    void TearDown() override { token_reset(); }
};

TEST_F(GenericReaderWriter, ATokenWriterAndReaderRoundTripAndCloseTheirStreams) {
    std::string text;
    {
        GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(text);
        // The returned object must be kept in a named variable, because the element ends with that
        // object's scope. It is declared after the writer and so destroyed before it, which puts
        // the end of T_Error into the stream while the stream is still open.
        auto element = writer->write(T_Error);
        writer->writeString(T_ErrorString, "a <quoted> \\ text\nwith a line feed");
        writer->writeInteger(T_ErrorCode, -42);
        EXPECT_TRUE(text.empty()) << "the stream is appended when the writer closes it";
    }
    // With a start position of 0, rfind can only match at the very beginning, so this checks the
    // prefix without searching the whole text.
    EXPECT_EQ(text.rfind("TXTDATA ", 0), 0u);
    EXPECT_NE(bodyOf(text).find(" <ErrorCode <-42> > \n"), std::string::npos) << bodyOf(text);
    EXPECT_STREQ(token_write_failed(), "no file is currently open") << "destroying the writer closed its stream";

    {
        GenericReader::AutoPtr reader = GenericReader::createTokenReader(text);
        // A failed is() consumes nothing: the next line still finds T_Error as the current token.
        // A successful one does not move on either, so skip() is needed before the children can be
        // read.
        EXPECT_FALSE(reader->is(T_ErrorString));
        ASSERT_TRUE(reader->is(T_Error));
        reader->skip();
        EXPECT_EQ(reader->expectString(T_ErrorString), "a <quoted> \\ text\nwith a line feed");
        EXPECT_EQ(reader->expectInteger(T_ErrorCode), -42);
        testing::internal::CaptureStderr();
        // Both children have been read, so the next token is the end of T_Error and not another
        // T_ErrorString. Standard error is captured around the call and thrown away to keep the
        // expected failure out of the test output.
        expectThrows<1001>([&] { reader->expectString(T_ErrorString); }, "Unexpected Token", 2);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_STREQ(token_read_failed(), "no file is currently open") << "destroying the reader closed its stream";

    // The scoped form of the same element.
    GenericReader::AutoPtr reader = GenericReader::createTokenReader(text);
    {
        // Each object from expectToken reads its element's end when it is destroyed. The inner
        // block therefore finishes T_ErrorString before T_ErrorCode is expected, and at the outer
        // brace the reverse order of destruction reads the end of T_ErrorCode before that of
        // T_Error.
        auto element = reader->expectToken(T_Error);
        {
            auto value = reader->expectToken(T_ErrorString);
            EXPECT_EQ(reader->readString(), "a <quoted> \\ text\nwith a line feed");
        }
        auto value = reader->expectToken(T_ErrorCode);
        EXPECT_EQ(reader->readInteger(), -42);
    }
    EXPECT_FALSE(reader->is(T_Error)) << "the element's end was read with its scope";
}

TEST_F(GenericReaderWriter, ATextTooShortForTheHeaderOffersNoElement) {
    // One text is empty and the other stops after five bytes of the "TXTDATA " prefix. Creating a
    // reader on either must not throw; the reader simply matches no element.
    for (std::string text : {std::string(), std::string("TXTDA")}) {
        testing::internal::CaptureStderr();
        GenericReader::AutoPtr reader = GenericReader::createTokenReader(text);
        EXPECT_FALSE(reader->is(T_InitialiseRelationalStore));
        // The reader is destroyed by hand so that whatever it prints while closing still falls
        // inside the capture.
        reader.reset();
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(GenericReaderWriter, AnXmlWriterWritesTagPairsAroundEscapedTextWhenItEnds) {
    // The old content shows that the XML writer replaces the string: the final text has no "old"
    // in front of it.
    std::string text = "old";
    {
        GenericWriter::AutoPtr writer = GenericWriter::createXmlWriter(text);
        // The closing tag is written when this object dies, just before the writer does, so it is
        // part of the text the string receives.
        auto element = writer->write(T_Error);
        writer->writeString(T_ErrorString, "a & <b> \"c\" 'd'");
        writer->writeInteger(T_ErrorCode, 7);
        EXPECT_EQ(text, "old") << "the string receives the text when the writer ends";
    }
    EXPECT_EQ(text,
              "<Error><ErrorString>a &amp; &lt;b&gt; &quot;c&quot; &apos;d&apos;</ErrorString>"
              "<ErrorCode>7</ErrorCode></Error>");
}

TEST(XmlWriter, AttributeValuesAreEscapedAndANullNameSetsTheBadState) {
    std::ostringstream out;
    XmlWriter writer(out);
    // Unlike the string-backed writer, this one writes straight to the stream: the output is
    // checked while the writer still exists. Despite the method's name, no line feed follows the
    // end tag.
    writer.writeStringLn(T_Field, "v", {{T_Name, "say \"hi\" & go"}});
    EXPECT_EQ(out.str(), "<Field Name=\"say &quot;hi&quot; &amp; go\">v</Field>");
    EXPECT_TRUE(out.good());
    // The null name is reported through the stream's bad bit and not by an exception. The good()
    // check just before proves that this call set it.
    writer.write(nullptr);
    EXPECT_TRUE(out.bad());
}

TEST(XmlReader, AnEmptyElementListFailsEveryReadAndKeepsItsCursor) {
    std::string text = "<Error><ErrorCode>7</ErrorCode></Error>";
    GenericReader::AutoPtr reader = GenericReader::createXmlReader(text);
    EXPECT_FALSE(reader->is(T_Error));
    expectThrows<443>([&] { reader->expectToken(T_Error); }, "Expected Start Tag:'Error', Received Literal:''", 3);
    expectThrows<443>([&] { reader->readString(); }, "Expected a single local element, not: '0' elements", 6);
    EXPECT_EQ(reader->readInteger(), 0);
    // A failure inside expectString adds the name being processed to the message, which a bare
    // expectToken does not.
    expectThrows<443>([&] { reader->expectString(T_Name); },
                      "Expected Start Tag:'Name', Received Literal:'' while processing: 'Name'", 3);

    XmlReader xml(text);
    // Repeated calls show that asking for an element when there is none gives the default literal
    // again and again. Stepping back afterwards must be harmless too.
    for (int i = 0; i < 3; ++i) {
        XmlReader::Element element = xml.getElement(true);
        EXPECT_TRUE(element.isLiteral() && element.isNumeric() && !element.isTag()) << "the default element";
    }
    xml.unconsumeElement();
    EXPECT_TRUE(xml.getAttributes().empty());
}

TEST(XmlReader, ElementsKnowTagsLiteralsAndNumbers) {
    struct Case {
        const char* text;
        bool tag;
        bool endTag;
        bool literal;
        bool numeric;
    };
    // The numeric column covers leading blanks, a sign, a fraction and an exponent. Trailing
    // letters as in "12ab" or an empty text make a literal that is not numeric.
    const Case cases[] = {
        {"12", false, false, true, true},    {"  -1.5e3", false, false, true, true},
        {"12ab", false, false, true, false}, {"", false, false, true, false},
        {"Name", true, false, false, false}, {"Name", true, true, false, false},
    };
    for (const Case& c : cases) {
        XmlReader::Element element(c.text, c.tag, c.endTag);
        EXPECT_EQ(element.isTag(), c.tag) << c.text;
        EXPECT_EQ(element.isEndTag(), c.endTag) << c.text;
        EXPECT_EQ(element.isLiteral(), c.literal) << c.text;
        EXPECT_EQ(element.isNumeric(), c.numeric) << c.text;
    }
    EXPECT_EQ(XmlReader::Element("42", false, false).toInt(), 42);
    EXPECT_TRUE(XmlReader::Element("Name", true, true).isEndTag("Name"));
    // The element is a start tag, but the overload with a name also compares the name, so "Other"
    // does not match.
    EXPECT_FALSE(XmlReader::Element("Name", true, false).isStartTag("Other"));
    // An end tag given without the tag flag is reported and still a tag.
    XmlReader::Element odd("Name", false, true);
    EXPECT_TRUE(odd.isEndTag());
    EXPECT_FALSE(odd.isLiteral());
}

}  // namespace
