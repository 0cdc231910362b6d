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

}  // namespace
