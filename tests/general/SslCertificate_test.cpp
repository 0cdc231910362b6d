// Certificate fields taken from the toolkit's element arrays.
#include "general/SecureCommsException.h"
#include "general/SslCertificate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using SSL::SslCertificate;

namespace {

// Builds certificates from hand-written element arrays and checks which fields are kept, how names
// are chosen and compared, and how the certificate is described. Each element is an id, a text and
// a length; this helper measures the length with strlen, while tests that need an odd length fill
// in the struct themselves. A field that is absent reads as "void".
trz_cert_element element(int id, const char* value) {
    return {id, value, static_cast<int>(std::strlen(value))};
}

SslCertificate certificate(const std::vector<trz_cert_element>& elements) {
    return SslCertificate(elements.data(), static_cast<int>(elements.size()));
}

TEST(SslCertificateTest, SubjectNameIsTheCommonNameElseTheDnsName) {
    EXPECT_EQ("void", certificate({element(616, "CN=x")}).getSubjectName());
    // An empty value under 673 counts as missing, so the name comes from 610.
    EXPECT_EQ("host.example", certificate({element(673, ""), element(610, "host.example")}).getSubjectName());
    EXPECT_EQ("cn", certificate({element(673, "cn"), element(610, "host.example")}).getSubjectName());
    // A null array gives an empty certificate, even with a count of 3.
    EXPECT_EQ("void", SslCertificate(nullptr, 3).getSubjectName());
}

TEST(SslCertificateTest, OnlyTheKnownIdsAreKeptAndTheLastOccurrenceWins) {
    // The vector passed in is gone after this statement, so the later lookups cannot rely on the
    // array.
    const SslCertificate cert = certificate({element(684, "AA:BB"), element(600, "other"), element(684, "CC:DD"),
                                             {650, "issuer", -1}});
    EXPECT_EQ("CC:DD", cert.value(684));
    EXPECT_EQ("void", cert.value(600));
    EXPECT_EQ("void", cert.value(650));  // negative length: skipped
}

TEST(SslCertificateTest, NameWithAHiddenNulIsRefused) {
    // "localhost" has 9 characters; length 10 takes in the literal's terminating NUL, which places
    // a NUL inside the stated length without reading past the literal.
    const trz_cert_element hidden = {673, "localhost", 10};  // "localhost\0.evil"
    try {
        certificate({hidden});
        FAIL() << "no exception";
    } catch (const SecureCommsException& exception) {
        EXPECT_STREQ("Trezora TRZ failed: Invalid Certificate Field Length\n(Trezora key file=)", exception.what());
    }
    // "CN=a" has 4 characters, so length 5 also includes the NUL. Under 616 this is accepted and
    // the value ends before it.
    const trz_cert_element printable = {616, "CN=a", 5};
    EXPECT_EQ("CN=a", certificate({printable}).value(616));
}

TEST(SslCertificateTest, SubjectCheckIgnoresCaseOnly) {
    const SslCertificate cert = certificate({element(673, "LocalHost")});
    std::string actual;
    EXPECT_TRUE(cert.certSubjectValid("localhost", actual));
    // The name is handed back as the certificate spells it, not as the caller asked for it.
    EXPECT_EQ("LocalHost", actual);
    EXPECT_FALSE(cert.certSubjectValid("localhost.", actual));
    EXPECT_FALSE(cert.certSubjectValid("127.0.0.1", actual));
    // A certificate without a name matches nothing, not even its stand-in.
    EXPECT_FALSE(certificate({}).certSubjectValid("void", actual));
    EXPECT_FALSE(certificate({}).certSubjectValid("", actual));
}

TEST(SslCertificateTest, SelfSigned) {
    // A certificate with no issuer element counts as self-signed.
    EXPECT_TRUE(certificate({element(673, "ca")}).isSelfSigned());
    EXPECT_TRUE(certificate({element(673, "ca"), element(650, "ca")}).isSelfSigned());
    // Subject and issuer are compared with their case, unlike the subject check above.
    EXPECT_FALSE(certificate({element(673, "ca"), element(650, "CA")}).isSelfSigned());
}

TEST(SslCertificateTest, Description) {
    EXPECT_EQ("FD: 7 [TLS: CERT_DN_PRINTABLE: CN=a,O=b]", certificate({element(616, "CN=a,O=b")}).getTextualDescription(7));
    // The number is printed as passed, even -1, and the missing field shows as "void".
    EXPECT_EQ("FD: -1 [TLS: CERT_DN_PRINTABLE: void]", certificate({}).getTextualDescription(-1));
}

}  // namespace
