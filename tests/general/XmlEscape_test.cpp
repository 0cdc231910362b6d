// Text in XML output: markup characters become entities, the rest stays.
#include "general/XmlEscape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(XmlEscape, MarkupCharactersBecomeEntitiesAndOthersStay) {
    const std::string untouched("nul\0byte\ncaf\xc3\xa9", 14);
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text 123", "plain text 123"},
        {"a & b", "a &amp; b"},
        {"<tag attr=\"v\">", "&lt;tag attr=&quot;v&quot;&gt;"},
        {"it's", "it&apos;s"},
        {"&amp;", "&amp;amp;"},
        {untouched, untouched},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(xmlEscape(c.text), c.escaped);
}

// Attribute values: valid attribute text as given, so that a value escaped
// once is not escaped again; anything a parser could not read back, escaped.
TEST(XmlEscape, AttributeValuesAreEscapedOnceAndOrdinaryOnesUnchanged) {
    struct Case {
        const char* value;
        const char* attribute;
    };
    const Case cases[] = {
        {"doors://host:36677/?version=2&amp;prodID=0", "doors://host:36677/?version=2&amp;prodID=0"},
        {"plain id-1 'quoted'", "plain id-1 'quoted'"},
        {"a&b", "a&amp;b"},
        {"\"/><evil", "&quot;/&gt;&lt;evil"},
        {"&#38; &#x26; &bad", "&amp;#38; &amp;#x26; &amp;bad"},
        {"&#38; &#x26; &lt;&gt;&quot;&apos;", "&#38; &#x26; &lt;&gt;&quot;&apos;"},
        {"&nbsp;", "&amp;nbsp;"},           // no document type defines it
        {"&#0; x", "&amp;#0; x"},           // not a character XML allows
        {"&#X26;", "&amp;#X26;"},           // the "x" of a reference is lower case
        {"&#99999999999;", "&amp;#99999999999;"},
        {"A->B", "A-&gt;B"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(xmlAttributeText(c.value), c.attribute) << c.value;
}

}  // namespace
