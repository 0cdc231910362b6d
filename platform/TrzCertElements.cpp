/*
 * Turns an X509 certificate into an array of identified texts for callers that know nothing of
 * OpenSSL. The helpers each extract one text as a std::string, and the CertElements constructor
 * collects those texts first and then builds the array that points into them. A DNS name or common
 * name the certificate lacks is left out, while the printable subject and the fingerprint are
 * added even when empty.
 */
#include "platform/TrzCertElements.h"

#include "platform/TrzOpenSsl.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace trz {
namespace {

std::string printableName(X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The RFC 2253 flags would write bytes above 127 as hex escapes; without ASN1_STRFLGS_ESC_MSB
    // they stay readable UTF-8.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return std::string();
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and has no zero byte at its end, so it is copied by length
    // before the BIO goes.
    return std::string(data, static_cast<std::size_t>(length));
}

// The UTF-8 text of a string field, embedded NUL characters kept.
std::string utf8Text(const ASN1_STRING* field) {
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, field);
    if (length < 0) return std::string();
    std::string result(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return result;
}

bool firstCommonName(X509_NAME* name, std::string& value) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return false;
    value = utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    return true;
}

bool firstDnsName(X509* cert, std::string& value) {
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            value = utf8Text(name->d.dNSName);
            found = true;
        }
    }
    GENERAL_NAMES_free(names);
    return found;
}

std::string sha256Fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::string();
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    // Each byte gives two digits, with a colon between bytes: 0x0A 0xF3 becomes "0A:F3", and the
    // 32 bytes of SHA-256 give 95 characters.
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace

CertElements::CertElements(X509* cert) {
    std::string value;
    if (firstDnsName(cert, value)) add(TRZ_CERT_SUBJECT_DNS_NAME, value);
    add(TRZ_CERT_DN_PRINTABLE, printableName(X509_get_subject_name(cert)));
    if (firstCommonName(X509_get_issuer_name(cert), value)) add(TRZ_CERT_ISSUER_COMMON_NAME, value);
    if (firstCommonName(X509_get_subject_name(cert), value)) add(TRZ_CERT_COMMON_NAME, value);
    add(TRZ_CERT_FINGERPRINT, sha256Fingerprint(cert));
    // The texts are all in place: their addresses no longer move.
    for (std::size_t i = 0; i < values_.size(); ++i) {
        elements_.push_back(trz_cert_element{ids_[i], values_[i].c_str(), static_cast<int>(values_[i].size())});
    }
}

// Both vectors grow together, so ids_[i] belongs to values_[i].
void CertElements::add(int dataId, std::string value) {
    ids_.push_back(dataId);
    values_.push_back(std::move(value));
}

std::string printableSubject(X509* cert) { return printableName(X509_get_subject_name(cert)); }

}  // namespace trz
