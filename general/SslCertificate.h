#pragma once
// The few fields of one certificate that the TLS layer uses, taken from the
// element array the toolkit gives for a connection's local or partner
// certificate: the printable distinguished name, the subject name (common
// name, else the first DNS name), the issuer and the fingerprint.
#include "platform/TrzToolkit.h"

#include <map>
#include <string>

namespace SSL {

class SslCertificate {
public:
    // Stands for a value the certificate does not have.
    static const char* const DEFAULT_NULL_VALUE;  // "void"

    // Keeps the ids 610, 616, 650, 673 and 684; where an id occurs more than
    // once, the occurrence nearest the end of the array wins. A subject name
    // (673, 610) whose text is shorter than its field (it holds a NUL
    // character) throws SecureCommsException "Invalid Certificate Field
    // Length". A null array or a count of 0 or less gives no fields.
    SslCertificate(const trz_cert_element* elements, int count);

    // The stored value, or "void".
    std::string value(int id) const;
    // Neither empty nor "void".
    static bool isNonNullValue(const std::string& text);
    // The common name when it has one, else the first DNS name (or "void").
    std::string getSubjectName() const;
    // actual := the subject name; true when it is a value and equals
    // expected ignoring case.
    bool certSubjectValid(const std::string& expected, std::string& actual) const;
    // True without an issuer, else when issuer and subject are byte for byte
    // equal.
    bool isSelfSigned() const;
    // "FD: <descriptor> [TLS: CERT_DN_PRINTABLE: <dn>]"
    std::string getTextualDescription(int descriptor) const;

private:
    std::map<int, std::string> values;
};

}  // namespace SSL
