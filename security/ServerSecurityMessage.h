#pragma once
// One message between the security monitor and the outside security service:
// a kind (its name), a running id, and named parameters whose values are
// lists of UTF-8 strings.
//
// On the broker a message travels as the body of a bytes message: the name,
// ":", and an XML document whose root element "Command" holds one empty
// element "Param" per value, with the attributes "name", "type" ("string")
// and "value", in byte order of the names and, per name, in order of
// addition. The document is built only through the XML library's DOM and
// written by its serializer (UTF-8), so every value is escaped there; a name
// or value that is not valid UTF-8, or holds a character XML 1.0 cannot carry
// (a zero byte among them), raises the library's exception and nothing is
// written. Tab, line feed and carriage return survive a round trip.
//
// A received body is read through the hardened parse of
// security/XmlLibrary.h under XmlLibrary::SecurityBodyBytes. A body that is
// refused or is not XML gives no message: deserialize logs the failure and
// throws, and the caller drops the body.
//
// Ids. Every message made (not copied) draws the next id, atomically, since
// the broker's threads make messages too; the id that follows 2147483647 is
// 0. The first draw in a process starts at a random value from the crypto
// service, so that answers a former run left on the broker seldom carry a
// live id; the answer matching of security/ServerSecurityCache.h decides.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

namespace ServerSecurity {

// Message kinds: the values of a message's name.
extern const char* const MT_UNKNOWN;                      // "UnknownMessage": made without a name
extern const char* const MT_ACCESS_CHECK_REQUEST;         // "AccessCheckRequest"
extern const char* const MT_ACCESS_CHECK_RESPONSE;        // "AccessCheckResponse"
extern const char* const MT_ACCESS_CHECK_RESPONSE_USER;   // "AccessCheckResponseUser": never made
extern const char* const MT_RESTART_SERVER_MESSAGING;     // "RestartServerMessaging": internal
extern const char* const MT_IDENTIFY_USER_REQUEST;        // "IdentifyUserRequest"
extern const char* const MT_IDENTIFY_USER_RESPONSE;       // "IdentifyUserResponse"
extern const char* const MT_SAVE_PWV_USER_REQUEST;        // "SavePwvUserRequest"
extern const char* const MT_SAVE_PWV_USER_RESPONSE;       // "SavePwvUserResponse"
extern const char* const MT_SIGN_PWV_USERS_REQUEST;       // "SignPwvUsersRequest"
extern const char* const MT_SIGN_PWV_USERS_RESPONSE;      // "SignPwvUsersResponse"

// Subtypes: values of the parameter "type".
extern const char* const MST_ACRT_FILE_OPEN;       // "FileOpen"
extern const char* const MST_ACRT_FILE_LOCK;       // "FileLock"
extern const char* const MST_IU_DN;                // "IdentifyFromDn"
extern const char* const MST_IU_USERNAME_PASS;     // "IdentifyFromUsernamePass"
extern const char* const MST_IU_DN_USERNAME_PASS;  // "IdentifyFromDnUsernamePass"
extern const char* const MST_IU_USERNAME;          // "IdentifyFromUsername"

class ServerSecurityMessage final {
public:
    // An empty message of that name with a fresh id, which it also carries as
    // its parameter "id".
    explicit ServerSecurityMessage(const std::string& name = MT_UNKNOWN);
    // Copies keep the id, the name and the parameters.
    ServerSecurityMessage(const ServerSecurityMessage&) = default;
    ServerSecurityMessage& operator=(const ServerSecurityMessage&) = default;
    ~ServerSecurityMessage() = default;

    static std::unique_ptr<ServerSecurityMessage> createMessage(const std::string& name);
    // Draws an id: the current next id, which then advances (after
    // 2147483647 comes 0).
    static int32_t updateNextId();
    // The next id to be drawn. For tests.
    static void setNextIdForTests(int32_t id);

    int32_t getId() const { return id; }
    std::string getName() const { return name; }

    // The first value of the parameter; false, `value` unchanged, when the
    // parameter is absent or has no value.
    bool getParamValue(const std::string& param, std::string& value) const;
    // The first value read as a decimal int the way stream extraction reads
    // one (leading blanks skipped, a sign, the digits up to the first other
    // character). False, with a log line, when the parameter is absent or the
    // value holds no number or one outside the int range.
    bool getParamValueInt(const std::string& param, int& value) const;
    // Appends the value to the parameter's list, making the parameter.
    void addParam(const std::string& param, const std::string& value);
    void addParamInt(const std::string& param, int value);
    // Replaces the parameter's values by this one value.
    void setParamValue(const std::string& param, const std::string& value);

    // A strict weak order: names byte-wise first; for equal names the
    // parameters in name order without "id" and "lastDirUpdateTime", as
    // pairs of name and value list, a list that is a prefix of the other
    // first. Requests that differ only in those two are equivalent.
    bool looseCompare(const ServerSecurityMessage& other) const;

    // The wire body. Raises the XML library's DOMException or XMLException
    // (logged first) when a name or value cannot be written.
    virtual std::string serialize() const;
    // A new message from a wire body: the text before the first ":" is the
    // name (the whole body when there is none, logged), the message gets a
    // fresh local id, and each direct "Param" child of the root element adds
    // its "name" and "value" attributes (absent ones read as empty), so a
    // received "id" follows the local one. Raises XmlLibrary::XmlParseError
    // (logged first) for a body that is refused or is not XML.
    static std::unique_ptr<ServerSecurityMessage> deserialize(const char* body, std::size_t size);

    const std::map<std::string, std::vector<std::string>>& getParams() const { return params; }

private:
    std::map<std::string, std::vector<std::string>> params;
    int32_t id;
    std::string name;
    char separator = ':';
};

// UTF-8 to the XML library's 16-bit text, zero-terminated. Raises the
// library's XMLException for bytes that are not UTF-8.
std::unique_ptr<XMLCh[]> transcodeFromUtf8(const std::string& text);
// The library's zero-terminated 16-bit text as UTF-8.
std::string transcodeToUtf8(const XMLCh* text);

}  // namespace ServerSecurity
