// The notification of a cache commit: the client's description (a token
// stream) read entry by entry into one "<dcmessage>" text, each entry
// numbered from the version file of its directory.
//
// Values a client chose never change the text's structure: attribute values
// go in as given only when they already are valid attribute text, else
// escaped; a fragment goes in as given only when it is well-formed XML
// content whose brackets frame as a cache record, else escaped as text.
#include "security/DataChangeNotifications.h"

#include "database/ItemVersion.h"
#include "database/PathCheck.h"
#include "database/TokenKeywords.h"
#include "database/TokenReader.h"
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "general/ProductLogger.h"
#include "general/XmlEscape.h"
#include "generic/Message.h"
#include "security/SecurityMessages.h"
#include "security/XmlLibrary.h"

namespace DataChangeNotifications {

namespace {

// Whether the fragment can stand inside an element as it is: well-formed
// XML content (checked inside a root element of its own), and every "<" and
// ">" of it markup, so that it frames whole in the cache.
bool isXmlContent(const std::string& fragment) {
    if (fragment.size() > MaxStoredTextBytes) return false;
    if (!framesWhole(fragment)) return false;
    const std::string document = "<f>" + fragment + "</f>";
    try {
        XmlLibrary::parseXml(document.data(), document.size(), XmlLibrary::XmlParseLimits{document.size()},
                             "data change notification");
        return true;
    } catch (const XmlLibrary::XmlParseError&) {
        return false;
    }
}

std::string fragmentText(const std::string& fragment) {
    return isXmlContent(fragment) ? fragment : xmlEscape(fragment);
}

// "<tag>" + the fragment + "</tag>".
std::string wrapped(const char* tag, const std::string& fragment) {
    return std::string("<") + tag + ">" + fragmentText(fragment) + "</" + tag + ">";
}

// The value of an optional one-string element, when it comes next.
bool readOptional(TokenReader& reader, const char* keyword, std::string& value) {
    if (!reader.is(keyword)) return false;
    reader.skip();
    value = reader.readString();
    reader.expectEndToken();
    return true;
}

struct WorkingSetPart {
    std::string workingSet;
    bool hasContexts = false;
    std::string contexts;
};

// The optional working set, and the configuration contexts, which only a
// working set of a link query carries.
WorkingSetPart readWorkingSet(TokenReader& reader) {
    WorkingSetPart part;
    if (readOptional(reader, T_WorkingSet, part.workingSet) &&
        part.workingSet.find("LinkQuery") != std::string::npos && reader.is(T_DcnConfigurationContexts)) {
        part.contexts = reader.expectString(T_DcnConfigurationContexts);
        part.hasContexts = true;
    }
    return part;
}

std::string contextPart(const WorkingSetPart& part) {
    return part.hasContexts ? wrapped(T_ConfigContexts, part.contexts) : std::string();
}

// The version of the entry's directory; a name that is no valid client path
// (outside the data directory, not beginning with "/"...) refuses the whole
// notification before any file is touched.
ItemVersion versionOf(const std::string& directory) {
    TolvadProtocol::ClientPath path;
    const char* name = directory.empty() ? "/" : directory.c_str();
    if (const char* refused = TolvadProtocol::db_client_path(name, TolvadProtocol::PathAccess::Read, path)) {
        throw Message(std::string(refused) + ": " + directory, 0, 0);
    }
    return ItemVersion(path.name.c_str());
}

// The directory's version one higher, saved (a failed save still numbers
// the entry).
ItemVersion advancedVersionOf(const std::string& directory) {
    ItemVersion version = versionOf(directory);
    ++version;
    Str_Delete_Ex(nullptr, version.save());
    return version;
}

void appendContainer(TokenReader& reader, std::string& text) {
    const std::string directory = reader.expectString(T_Directory);
    const std::string uri = reader.expectString(T_Uri);
    std::string name;
    readOptional(reader, T_Name, name);
    const WorkingSetPart part = readWorkingSet(reader);
    std::string linkChanges;
    std::string viewChanges;
    readOptional(reader, T_LinkChanges, linkChanges);
    readOptional(reader, T_ViewChanges, viewChanges);
    const ItemVersion version = advancedVersionOf(directory);
    std::string body;
    if (!linkChanges.empty()) body += wrapped(T_LinkChanges, linkChanges);
    if (!viewChanges.empty()) body += wrapped(T_ViewChanges, viewChanges);
    body += contextPart(part);
    StringSprl(text, String_DCN_Container__s_s_s_d_s_s_Mess_EN_PRIVATE, xmlAttributeText(uri).c_str(),
               version.getBase16().c_str(), xmlAttributeText(part.workingSet).c_str(), version.getTimestamp(),
               xmlAttributeText(name).c_str(), body.c_str());
}

void appendModuleSave(TokenReader& reader, std::string& text) {
    const std::string directory = reader.expectString(T_Directory);
    const std::string uri = reader.expectString(T_Uri);
    const WorkingSetPart part = readWorkingSet(reader);
    const std::string absnos = reader.expectString(T_DcnAbsnos);
    const ItemVersion version = advancedVersionOf(directory);
    const std::string body = contextPart(part) + fragmentText(absnos);
    StringSprl(text, String_DCN_Set__s_s_s_d_s_Mess_EN_PRIVATE, xmlAttributeText(uri).c_str(),
               version.getBase16().c_str(), xmlAttributeText(part.workingSet).c_str(), version.getTimestamp(),
               body.c_str());
}

void appendUser(TokenReader& reader, std::string& text) {
    const std::string directory = reader.expectString(T_Directory);
    const std::string uri = reader.expectString(T_Uri);
    const std::string name = reader.expectString(T_Name);
    const ItemVersion version = versionOf(directory);
    StringSprl(text, String_DCN_User__s_s_d_s_Mess_EN_PRIVATE, xmlAttributeText(uri).c_str(),
               version.getBase16().c_str(), version.getTimestamp(), xmlAttributeText(name).c_str());
}

}  // namespace

const char* sendDcn(TokenReader& reader) {
    if (checkDcnProducerBeforeSend() == DcnNoProducer) return nullptr;
    std::string text;
    try {
        if (!reader.is(T_DcnMessages)) return nullptr;
        reader.skip();
        text = String_DCN_Message_Open_Mess_EN_PRIVATE;
        bool anyEntry = false;
        for (;;) {
            if (reader.is(T_DcnContainer)) {
                reader.skip();
                appendContainer(reader, text);
            } else if (reader.is(T_DcnModuleSave)) {
                reader.skip();
                appendModuleSave(reader, text);
            } else if (reader.is(T_User)) {
                reader.skip();
                appendUser(reader, text);
            } else {
                break;
            }
            reader.expectEndToken();
            anyEntry = true;
        }
        text += String_DCN_Message_Close_Mess_EN_PRIVATE;
        if (!anyEntry) return nullptr;
    } catch (const Message& failure) {
        std::string reason = failure.getText();
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        Debug::logDebugEvent("Exception while sending a data change notification message: " + reason);
        return Str_Save_Ex(nullptr, reason.c_str());
    }
    return sendValidatedDCN(std::move(text));
}

}  // namespace DataChangeNotifications
