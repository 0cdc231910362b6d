// The hardened parse with bounds its callers choose.
#include "security/XmlLibrary.h"

#include <gtest/gtest.h>

#include <xercesc/dom/DOM.hpp>

#include <string>

namespace {

using XmlLibrary::XmlParseError;
using XmlLibrary::XmlParseLimits;

XmlLibrary::ParsedXml parse(const std::string& text, const XmlParseLimits& limits) {
    return XmlLibrary::parseXml(text.data(), text.size(), limits, "test input");
}

TEST(XmlLibrary, TheSizeBoundIsTheCallers) {
    constexpr std::size_t FourMiB = 4 * 1024 * 1024;
    // The 7 is the length of the two tags together, which makes the text exactly 4 MiB.
    const std::string text = "<a>" + std::string(FourMiB - 7, 'x') + "</a>";
    ASSERT_EQ(text.size(), FourMiB);
    const auto parsed = parse(text, XmlParseLimits{FourMiB});
    EXPECT_EQ(parsed.document()->getDocumentElement()->getTextContent()[0], u'x');
    EXPECT_THROW(parse(text + " ", XmlParseLimits{FourMiB}), XmlParseError);
    // The very text accepted above is refused under the smaller limit, so the bound comes from the
    // argument.
    EXPECT_THROW(parse(text, XmlParseLimits{XmlLibrary::SecurityBodyBytes}), XmlParseError);
}

TEST(XmlLibrary, DepthCountsOpenElementsOnly) {
    // Many empty siblings and closed elements do not add up.
    std::string wide = "<r>";
    // The rounds open 300 elements in all, but no more than three at once: r, f and g. A limit of
    // 3 therefore passes and 2 does not.
    for (int i = 0; i < 100; ++i) wide += "<e/><f><g/></f>";
    wide += "</r>";
    EXPECT_NO_THROW(parse(wide, XmlParseLimits{1 << 16, 3}));
    EXPECT_THROW(parse(wide, XmlParseLimits{1 << 16, 2}), XmlParseError);
    // The root itself counts as depth 1.
    EXPECT_NO_THROW(parse("<r/>", XmlParseLimits{16, 1}));
}

TEST(XmlLibrary, ErrorsOfTheTextAreRefusals) {
    const XmlParseLimits limits{1024};
    // A bare DOCTYPE is refused even though it declares nothing, and so are an undeclared entity
    // and a repeated attribute.
    for (const char* text : {"", "x", "<a>", "<a></b>", "<a/><b/>", "<?xml version=\"1.0\"?><!DOCTYPE a><a/>",
                             "<a>&ext;</a>", "<a x='1' x='2'/>"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse(text, limits), XmlParseError);
    }
    // Namespaces are not looked at: an unbound prefix is just a name.
    EXPECT_NO_THROW(parse("<p:a q:x='1'/>", limits));
    // Predefined entities and character references still resolve without a DOCTYPE; &#65; is A.
    EXPECT_EQ(parse("<a>&lt;&#65;</a>", limits).document()->getDocumentElement()->getTextContent(),
              std::u16string(u"<A"));
}

}  // namespace
