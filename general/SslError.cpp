// Texts of the TLS layer's codes.
#include "general/SslError.h"

#include "general/GeneralMessages.h"
#include "general/SecureCommsException.h"

namespace SSL {

namespace {

// Maps the TLS layer's numeric codes to a message id and an English text through two fixed tables,
// one for internal codes and one for toolkit codes. Lookups scan a table from the front and fall
// back to one shared entry, so a caller gets a text for any code. The internal table also serves
// the reverse test, which recognises an internal error by its text.
struct CodeText {
    int code;
    const char* id;
    const char* text;
};

#define SSL_CODE_TEXT(code, key) {code, key##_G11NID, key##_Mess_EN_PRIVATE}

const CodeText InternalTexts[] = {
    SSL_CODE_TEXT(901, String_Secure_certNoPartnerCert),  SSL_CODE_TEXT(902, String_Secure_certCnInvalid),
    SSL_CODE_TEXT(903, String_Secure_certNoLocalCert),    SSL_CODE_TEXT(904, String_Secure_badEnvReference),
    SSL_CODE_TEXT(905, String_Secure_badCertReference),
};

// Codes 404 and 414 share one text, so a text from this table does not identify its code.
const CodeText ToolkitTexts[] = {
    SSL_CODE_TEXT(9, String_Secure_CryptoError),
    SSL_CODE_TEXT(401, String_Secure_BadDate),
    SSL_CODE_TEXT(403, String_Secure_NoCertificate),
    SSL_CODE_TEXT(404, String_Secure_InvalidCertificate),
    SSL_CODE_TEXT(406, String_Secure_SocketIOError),
    SSL_CODE_TEXT(407, String_Secure_BadKeyfileLabel),
    SSL_CODE_TEXT(408, String_Secure_BadKeyfilePassword),
    SSL_CODE_TEXT(410, String_Secure_BadMessage),
    SSL_CODE_TEXT(414, String_Secure_InvalidCertificate),
    SSL_CODE_TEXT(420, String_Secure_SocketClosed),
    SSL_CODE_TEXT(429, String_Secure_Pkcs11LibraryNotLoaded),
};

#undef SSL_CODE_TEXT

const CodeText Unspecified = {0, String_Secure_Error_Unspecified_G11NID, String_Secure_Error_Unspecified_Mess_EN_PRIVATE};

template <std::size_t N>
const CodeText& find(const CodeText (&table)[N], int code) {
    for (const CodeText& entry : table)
        if (entry.code == code) return entry;
    // The returned reference stays valid because this entry and both tables have static storage.
    return Unspecified;
}

}  // namespace

SslError::~SslError() = default;

const char* SslError::internalErrorString(int code) { return find(InternalTexts, code).text; }

const char* SslError::trzErrorString(int code) { return find(ToolkitTexts, code).text; }

void SslError::internalError(int code, const char* sourceFile, int line) {
    // A code outside 901 to 905 still throws, with the unspecified entry's id and text.
    const CodeText& entry = find(InternalTexts, code);
    throw SecureCommsException(sourceFile, line, TolvaException::ArgsDef(entry.id, entry.text));
}

bool SslError::errorIsInternal(const std::string& text) {
    // The whole text must be equal; one with a prefix or suffix added does not match.
    for (const CodeText& entry : InternalTexts)
        if (text == entry.text) return true;
    return false;
}

}  // namespace SSL
