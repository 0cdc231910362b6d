#pragma once
// Catalogue texts for the codes of the TLS layer: the toolkit's result codes
// (platform/TrzResultCodes.h) and the five internal codes of the secure
// socket's own certificate checks.
#include <string>

namespace SSL {

class SslError {
public:
    // Internal codes.
    static constexpr int NoPartnerCertificate = 901;
    static constexpr int CertificateCnInvalid = 902;
    static constexpr int NoLocalCertificate = 903;
    static constexpr int BadEnvironmentReference = 904;
    static constexpr int BadCertificateReference = 905;

    virtual ~SslError();

    // The text of an internal code; "Error Unspecified" for any other.
    static const char* internalErrorString(int code);
    // The text of a toolkit code; "Error Unspecified" for one without a text
    // of its own.
    static const char* trzErrorString(int code);
    // Throws SecureCommsException with the text of the internal code.
    [[noreturn]] static void internalError(int code, const char* sourceFile, int line);
    // The text is one of the five internal texts.
    static bool errorIsInternal(const std::string& text);
};

}  // namespace SSL
