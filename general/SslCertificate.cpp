// Certificate fields from the toolkit's element arrays.
#include "general/SslCertificate.h"

#include "general/GeneralMessages.h"
#include "general/SecureCommsException.h"
#include "general/StringFunctions.h"

#include <cstring>

namespace SSL {

// Copies a few wanted fields out of the toolkit's element array into a table keyed by id, then
// answers name, issuer and description queries from that table alone. A field that was not
// supplied reads as this placeholder text, so callers test a value with isNonNullValue before
// relying on it. The subject name drives both the host check and the self-signed test.
const char* const SslCertificate::DEFAULT_NULL_VALUE = "void";

namespace {

// An id missing from this list is dropped by the constructor and later reads as "void", so a new
// getter needs its id here.
bool isKeptId(int id) {
    return id == TRZ_CERT_SUBJECT_DNS_NAME || id == TRZ_CERT_DN_PRINTABLE || id == TRZ_CERT_ISSUER_COMMON_NAME ||
           id == TRZ_CERT_COMMON_NAME || id == TRZ_CERT_FINGERPRINT;
}

bool isSubjectNameId(int id) { return id == TRZ_CERT_COMMON_NAME || id == TRZ_CERT_SUBJECT_DNS_NAME; }

}  // namespace

SslCertificate::SslCertificate(const trz_cert_element* elements, int count) {
    if (!elements || count <= 0) return;
    // Walks from the end because emplace keeps an id already stored: of two common names at
    // indexes 0 and 3, the one at 3 wins.
    for (int i = count - 1; i >= 0; --i) {
        const trz_cert_element& element = elements[i];
        if (!isKeptId(element.data_id) || element.length < 0) continue;
        // A null value with a positive length becomes an empty text, which for a subject name
        // fails the length check below.
        const char* text = element.value ? element.value : "";
        // A name that does not end where its field ends hides a NUL
        // character: comparing it would check only the part before the NUL.
        if (isSubjectNameId(element.data_id) && std::strlen(text) != static_cast<std::size_t>(element.length))
            throw SecureCommsException(
                __FILE__, __LINE__,
                TolvaException::ArgsDef(Error_TREZORA_G11NID, Error_TREZORA_Mess_EN_PRIVATE, "ACTION", "TRZ",
                                        "STRERROR", String_Secure_InvalidCertFieldLength_Mess_EN_PRIVATE,
                                        "KDBFILENAME", ""));
        values.emplace(element.data_id, text);
    }
}

std::string SslCertificate::value(int id) const {
    const auto found = values.find(id);
    // A field present but empty comes back as "", not "void", which is why isNonNullValue rejects
    // both.
    return found == values.end() ? DEFAULT_NULL_VALUE : found->second;
}

bool SslCertificate::isNonNullValue(const std::string& text) { return !text.empty() && text != DEFAULT_NULL_VALUE; }

std::string SslCertificate::getSubjectName() const {
    const std::string commonName = value(TRZ_CERT_COMMON_NAME);
    // The DNS name counts only when the common name is absent, empty or "void".
    return isNonNullValue(commonName) ? commonName : value(TRZ_CERT_SUBJECT_DNS_NAME);
}

bool SslCertificate::certSubjectValid(const std::string& expected, std::string& actual) const {
    // Set before the comparison, so the caller has the name found even on a mismatch.
    actual = getSubjectName();
    // A certificate without a name matches no expected name, not even "void".
    return isNonNullValue(actual) && caseInsensitiveMatch(expected, actual);
}

bool SslCertificate::isSelfSigned() const {
    const std::string issuer = value(TRZ_CERT_ISSUER_COMMON_NAME);
    // Decided by names alone, with case significant; no signature is examined. A missing issuer
    // name counts as self-signed.
    return !isNonNullValue(issuer) || issuer == getSubjectName();
}

std::string SslCertificate::getTextualDescription(int descriptor) const {
    return "FD: " + std::to_string(descriptor) + " [TLS: CERT_DN_PRINTABLE: " + value(TRZ_CERT_DN_PRINTABLE) + "]";
}

}  // namespace SSL
