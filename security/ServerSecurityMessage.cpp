/*
 * Turns a message into its wire body and back. serialize builds a DOM tree from the parameter map
 * and puts the name in front of the written text; deserialize cuts the name off, parses the rest
 * and refills a new message through addParam. Both log a failure of the XML work before passing it
 * on. The messages of a process share one atomic id counter, which is seeded before the first
 * draw.
 */
#include "security/ServerSecurityMessage.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <set>
#include <sstream>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUTF8Transcoder.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ProductLogger.h"
#include "general/TOLVACrypt.h"
#include "security/XmlLibrary.h"

namespace ServerSecurity {

// These texts travel on the wire and are compared by content when an answer is dispatched, so a
// changed text breaks the match with the other side.
const char* const MT_UNKNOWN = "UnknownMessage";
const char* const MT_ACCESS_CHECK_REQUEST = "AccessCheckRequest";
const char* const MT_ACCESS_CHECK_RESPONSE = "AccessCheckResponse";
const char* const MT_ACCESS_CHECK_RESPONSE_USER = "AccessCheckResponseUser";
const char* const MT_RESTART_SERVER_MESSAGING = "RestartServerMessaging";
const char* const MT_IDENTIFY_USER_REQUEST = "IdentifyUserRequest";
const char* const MT_IDENTIFY_USER_RESPONSE = "IdentifyUserResponse";
const char* const MT_SAVE_PWV_USER_REQUEST = "SavePwvUserRequest";
const char* const MT_SAVE_PWV_USER_RESPONSE = "SavePwvUserResponse";
const char* const MT_SIGN_PWV_USERS_REQUEST = "SignPwvUsersRequest";
const char* const MT_SIGN_PWV_USERS_RESPONSE = "SignPwvUsersResponse";

const char* const MST_ACRT_FILE_OPEN = "FileOpen";
const char* const MST_ACRT_FILE_LOCK = "FileLock";
const char* const MST_IU_DN = "IdentifyFromDn";
const char* const MST_IU_USERNAME_PASS = "IdentifyFromUsernamePass";
const char* const MST_IU_DN_USERNAME_PASS = "IdentifyFromDnUsernamePass";
const char* const MST_IU_USERNAME = "IdentifyFromUsername";

namespace {

using namespace xercesc;

constexpr XMLSize_t TranscoderBlockSize = 16384;
const char* const IdParam = "id";
const char* const InputName = "memory input buffer (Message)";
const char* const DeserializationFailure = "XMLException during deserialization of ServerSecurity message: ";

// The names and the fixed texts of the wire form, and the DOM features.
const XMLCh* const RootTag = u"Command";
const XMLCh* const ParamTag = u"Param";
const XMLCh* const NameAttribute = u"name";
const XMLCh* const TypeAttribute = u"type";
const XMLCh* const ValueAttribute = u"value";
const XMLCh* const StringType = u"string";
const XMLCh* const CoreFeature = u"core";
const XMLCh* const LsFeature = u"LS";
const XMLCh* const Utf8Encoding = u"UTF-8";

std::atomic<int32_t> nextId{0};
std::once_flag nextIdSeeded;

// The first id of the process: a random value in 0..2147483647, or 0 when
// the crypto service cannot give one.
void seedNextId() {
    try {
        unsigned char bytes[4] = {};
        randBytes(bytes, sizeof bytes);
        // The bytes are joined with the first one highest, and the mask clears the sign bit so
        // that the cast cannot give a negative id: ff 00 00 01 becomes 0x7f000001, which is
        // 2130706433.
        const uint32_t value = (uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
                                uint32_t(bytes[3])) & 0x7fffffffu;
        nextId.store(static_cast<int32_t>(value));
    } catch (const char* failure) {
        // The failure ends here so that call_once counts the seeding as done; an exception leaving
        // this function would make the next draw run it again.
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "Security message ids start at 0: %s",
                                           logEscape(failure).c_str());
    }
}

std::string libraryText(const XMLCh* text) { return logEscape(transcodeToUtf8(text).c_str()); }

// A failure of the XML work: to the program log and, at DEBUG, to log4cxx.
void logXmlFailure(const char* prefix, const std::string& reason) {
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s%s", prefix, reason.c_str());
    Debug::logDebugEvent(prefix + reason);
}

void logHeaderFailure(const char* text) {
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", text);
    log4cxx::LoggerPtr logger = Debug::getLogger();
    if (logger && logger->isErrorEnabled()) LOG4CXX_ERROR(logger, text);
}

// XML 1.0 carries no zero character; the converted text would end there.
void refuseZeroBytes(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw DOMException(DOMException::INVALID_CHARACTER_ERR);
}

// Releases what the DOM implementation made.
template <class T>
struct Released {
    void operator()(T* object) const { object->release(); }
};
template <class T>
using DomPointer = std::unique_ptr<T, Released<T>>;

}  // namespace

// ---- making and ids ----

ServerSecurityMessage::ServerSecurityMessage(const std::string& messageName)
    : id(updateNextId()), name(messageName) {
    // The constructor's id enters the list first, so on a received message getParamValue("id")
    // gives the local id and the sender's one stays behind it.
    addParamInt(IdParam, id);
}

std::unique_ptr<ServerSecurityMessage> ServerSecurityMessage::createMessage(const std::string& name) {
    return std::make_unique<ServerSecurityMessage>(name);
}

int32_t ServerSecurityMessage::updateNextId() {
    std::call_once(nextIdSeeded, seedNextId);
    int32_t drawn = nextId.load();
    // On a lost race compare_exchange_weak reloads drawn, so the successor is worked out again
    // from the current value and two threads cannot take the same step. At 2147483647 the counter
    // is set to 0 and 2147483647 is returned; a plain increment would go on into negative ids.
    while (!nextId.compare_exchange_weak(drawn, drawn == INT32_MAX ? 0 : drawn + 1)) {
    }
    return drawn;
}

void ServerSecurityMessage::setNextIdForTests(int32_t value) {
    // Uses up the flag with an empty function; otherwise the first draw would seed the counter and
    // overwrite the value stored here.
    std::call_once(nextIdSeeded, [] {});
    nextId.store(value);
}

// ---- parameters ----

bool ServerSecurityMessage::getParamValue(const std::string& param, std::string& value) const {
    const auto found = params.find(param);
    if (found == params.end() || found->second.empty()) return false;
    value = found->second.front();
    return true;
}

bool ServerSecurityMessage::getParamValueInt(const std::string& param, int& value) const {
    std::string text;
    // The result can be ignored: for an absent parameter the text stays empty, and the extraction
    // below then fails as it does for a value without a number.
    getParamValue(param, text);
    std::istringstream stream(text);
    int number = 0;
    // "42abc" gives 42 and "2147483648" fails as out of range. Extraction goes into a local
    // number, so the caller's value stays as it was on failure.
    if (!(stream >> number)) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways,
                                           "Message paramater couldn't be converted to an integer value.");
        return false;
    }
    value = number;
    return true;
}

void ServerSecurityMessage::addParam(const std::string& param, const std::string& value) {
    params[param].push_back(value);
}

void ServerSecurityMessage::setParamValue(const std::string& param, const std::string& value) {
    // Only the map changes: setting "id" here leaves the result of getId as it was.
    params[param] = std::vector<std::string>{value};
}

void ServerSecurityMessage::addParamInt(const std::string& param, int value) { addParam(param, std::to_string(value)); }

// Walks both maps side by side in key order and decides at the first difference. With {a: [1], id:
// [5]} against {a: [1], b: [2], id: [9]} the a entries match, the left side runs out after its id
// is skipped and b is still left on the right, so the result is true; swapped, it is false.
bool ServerSecurityMessage::looseCompare(const ServerSecurityMessage& other) const {
    if (name != other.name) return name < other.name;
    static const std::set<std::string> ignoredKeys = {"id", "lastDirUpdateTime"};
    auto mine = params.begin();
    auto theirs = other.params.begin();
    const auto skipIgnored = [](auto& at, const auto& end) {
        while (at != end && ignoredKeys.count(at->first)) ++at;
    };
    for (;;) {
        // Both sides skip before each comparison, since an ignored key may stand at a different
        // place in each map or in one of them only.
        skipIgnored(mine, params.end());
        skipIgnored(theirs, other.params.end());
        // When both sides end together the messages are equivalent and the answer must be false,
        // as a strict order requires.
        if (mine == params.end() || theirs == other.params.end())
            return mine == params.end() && theirs != other.params.end();
        if (*mine < *theirs) return true;
        if (*theirs < *mine) return false;
        ++mine;
        ++theirs;
    }
}

// ---- the wire form ----

std::string ServerSecurityMessage::serialize() const {
    // The library has to be running before the first DOM call. This stands outside the try block,
    // so a failure here is not logged by the handlers below.
    XmlLibrary::initialise();
    try {
        DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(CoreFeature);
        DomPointer<DOMDocument> document(implementation->createDocument(nullptr, RootTag, nullptr));
        DOMElement* root = document->getDocumentElement();
        for (const auto& param : params) {
            refuseZeroBytes(param.first);
            const std::unique_ptr<XMLCh[]> paramName = transcodeFromUtf8(param.first);
            // A list of two values gives two Param elements with the same name, which deserialize
            // gathers into one list again in the same order.
            for (const std::string& value : param.second) {
                refuseZeroBytes(value);
                DOMElement* element = document->createElement(ParamTag);
                element->setAttribute(NameAttribute, paramName.get());
                element->setAttribute(TypeAttribute, StringType);
                element->setAttribute(ValueAttribute, transcodeFromUtf8(value).get());
                root->appendChild(element);
            }
        }

        auto* ls = static_cast<DOMImplementationLS*>(DOMImplementationRegistry::getDOMImplementation(LsFeature));
        DomPointer<DOMLSSerializer> serializer(ls->createLSSerializer());
        DomPointer<DOMLSOutput> output(ls->createLSOutput());
        MemBufFormatTarget target;
        output->setByteStream(&target);
        output->setEncoding(Utf8Encoding);
        // The serializer refuses characters XML cannot carry by raising.
        if (!serializer->write(document.get(), output.get()))
            throw DOMException(DOMException::INVALID_CHARACTER_ERR);

        // The name stands in front of the XML as it is. It must hold no colon, because deserialize
        // takes the first one as the end of the name.
        std::string body = name;
        body += separator;
        body.append(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
        return body;
    } catch (const DOMException& failure) {
        logXmlFailure("DOMException during serialization of ServerSecurity message: ",
                      libraryText(failure.getMessage()));
        throw;
    } catch (const XMLException& failure) {
        logXmlFailure("XMLException during serialization of ServerSecurity message: ",
                      libraryText(failure.getMessage()));
        throw;
    }
}

std::unique_ptr<ServerSecurityMessage> ServerSecurityMessage::deserialize(const char* body, std::size_t size) {
    try {
        // The bound is applied to name and document together, before the body is copied into
        // strings.
        if (size > XmlLibrary::SecurityBodyBytes)
            throw XmlLibrary::XmlParseError("the body of " + std::to_string(size) + " bytes is longer than the bound of " +
                                            std::to_string(XmlLibrary::SecurityBodyBytes) + " bytes");
        const std::string text(body, size);
        std::string messageName = text;
        std::string document = text;
        const std::string::size_type colon = text.find(':');
        // "SavePwvUserResponse:<Command/>" splits into that name and "<Command/>", and colons
        // inside later values stay untouched. Without a colon the whole body serves as name and as
        // document, and the parse below still decides whether a message comes out.
        if (colon == std::string::npos) {
            logHeaderFailure("Invalid message header for ServerSecurity message");
        } else {
            messageName = text.substr(0, colon);
            document = text.substr(colon + 1);
        }

        // Parsing comes before createMessage, so a refused body uses up no id.
        const XmlLibrary::ParsedXml parsed = XmlLibrary::parseXml(
            document.data(), document.size(), XmlLibrary::XmlParseLimits{XmlLibrary::SecurityBodyBytes}, InputName);
        std::unique_ptr<ServerSecurityMessage> message = createMessage(messageName);
        const DOMElement* root = parsed.document()->getDocumentElement();
        for (const DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling()) {
            // Line breaks and comments between the elements are nodes too, and the type must be
            // known before the cast on the next line. Nothing is asked of the root's own tag, and
            // elements other than Param are passed over.
            if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
            const auto* element = static_cast<const DOMElement*>(child);
            if (!XMLString::equals(element->getTagName(), ParamTag)) continue;
            message->addParam(transcodeToUtf8(element->getAttribute(NameAttribute)),
                              transcodeToUtf8(element->getAttribute(ValueAttribute)));
        }
        return message;
    } catch (const XmlLibrary::XmlParseError& failure) {
        logXmlFailure(DeserializationFailure, logEscape(failure.what()));
        throw;
    } catch (const DOMException& failure) {
        logXmlFailure(DeserializationFailure,
                      libraryText(failure.getMessage()));
        throw;
    } catch (const XMLException& failure) {
        logXmlFailure(DeserializationFailure,
                      libraryText(failure.getMessage()));
        throw;
    }
}

// ---- text conversions ----

std::unique_ptr<XMLCh[]> transcodeFromUtf8(const std::string& text) {
    if (text.empty()) return std::make_unique<XMLCh[]>(1);
    XmlLibrary::initialise();
    XMLUTF8Transcoder transcoder(XMLUni::fgUTF8EncodingString, TranscoderBlockSize);
    TranscodeFromStr converted(reinterpret_cast<const XMLByte*>(text.data()), text.size(), &transcoder);
    // The converter frees its buffer at the end of the function, hence the copy. Its length counts
    // 16-bit units, not bytes: the two bytes of "é" give one unit. The extra unit is zero from
    // make_unique and ends the text.
    std::unique_ptr<XMLCh[]> result = std::make_unique<XMLCh[]>(converted.length() + 1);
    std::copy(converted.str(), converted.str() + converted.length(), result.get());
    return result;
}

std::string transcodeToUtf8(const XMLCh* text) {
    if (!text || !*text) return {};
    XmlLibrary::initialise();
    XMLUTF8Transcoder transcoder(XMLUni::fgUTF8EncodingString, TranscoderBlockSize);
    TranscodeToStr converted(text, XMLString::stringLen(text), &transcoder);
    return std::string(reinterpret_cast<const char*>(converted.str()), converted.length());
}

}  // namespace ServerSecurity
