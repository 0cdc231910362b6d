#pragma once
// The element array the toolkit hands out for one certificate: subject common
// name, first DNS name, printable subject, issuer common name and fingerprint.
#include "platform/TrzToolkit.h"

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace trz {

class CertElements {
public:
    explicit CertElements(X509* cert);
    CertElements(const CertElements&) = delete;
    CertElements& operator=(const CertElements&) = delete;

    const trz_cert_element* elements() const { return elements_.data(); }
    int count() const { return static_cast<int>(elements_.size()); }

private:
    void add(int dataId, std::string value);

    std::vector<std::string> values_;
    std::vector<int> ids_;
    std::vector<trz_cert_element> elements_;
};

// The subject in RFC 2253 form, as shown for a certificate that failed validation.
std::string printableSubject(X509* cert);

}  // namespace trz
