#pragma once
// A stand-in for the outside security service, over a real broker through
// the broker layer: it consumes "QEB.INTEROP", records every request (its
// name, parameters, "Type" property and reply-to) and answers bytes messages
// on "KESTRO.SERVER" from its tables of users and rights. It reads requests
// with a few lines of Xerces of its own and writes answers as text, so a
// fault of the server's message code cannot hide behind it. Header only, for
// test programs linked with the security library.
//
// Per request kind it answers at once, never, with garbage, or for another
// request (a different "responseId").
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/XMLString.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "general/GenericMessageConsumer.h"
#include "general/GenericMessageProducer.h"
#include "tests/support/MessagingProbes.h"

namespace testsupport {

class SecurityServiceStandIn : public TOLVAMessaging::GenericMessageConsumer {
public:
    enum class Behaviour { Answer, Never, Garbage, OtherRequest };

    struct Request {
        std::string name;
        std::map<std::string, std::string> params;  // first value of each
        std::string typeProperty;
        bool hadReplyTo = false;
    };
    struct UserRecord {
        std::string password;
        std::string userId;
        bool mayManage = false;
        bool mayEditUserList = false;
        bool mayArchive = false;
        bool passwordNeedsChange = false;
    };

    explicit SecurityServiceStandIn(const std::string& brokerUri)
        : GenericMessageConsumer(brokerUri, "QEB.INTEROP", "", false),
          replies(brokerUri, "KESTRO.SERVER", false, "stand-in") {
        run();
    }
    ~SecurityServiceStandIn() override { cleanup(); }

    // Tables; set before the requests come.
    std::map<std::string, UserRecord> users;             // by user name
    std::map<std::string, int> rights;                   // "userId resource" -> rights
    std::map<std::string, Behaviour> behaviours;         // by request name; default Answer

    void onMessage(const cms::Message* message) override {
        std::unique_ptr<const cms::Message> owned(message);
        const auto* bytes = dynamic_cast<const cms::BytesMessage*>(message);
        if (bytes == nullptr) return;
        const std::vector<unsigned char>& body = bytes->getBodyBytes();
        Request request = parse(std::string(body.begin(), body.end()));
        request.typeProperty = message->propertyExists("Type") ? message->getStringProperty("Type") : "";
        request.hadReplyTo = message->getCMSReplyTo() != nullptr;
        Behaviour behaviour = Behaviour::Answer;
        std::string answer;
        {
            std::lock_guard<std::mutex> hold(lock);
            requests.push_back(request);
            changed.notify_all();
            auto found = behaviours.find(request.name);
            if (found != behaviours.end()) behaviour = found->second;
            if (behaviour == Behaviour::Never) return;
            answer = behaviour == Behaviour::Garbage ? std::string("IdentifyUserResponse:not xml <") : respond(request);
            if (behaviour == Behaviour::OtherRequest) {
                const std::string id = "value=\"" + request.params["id"] + "\"";
                const std::size_t at = answer.find("name=\"responseId\"");
                if (at != std::string::npos) {
                    const std::size_t valueAt = answer.find(id, at);
                    if (valueAt != std::string::npos) answer.replace(valueAt, id.size(), "value=\"7\"");
                }
            }
        }
        if (answer.empty()) return;
        const char* failure =
            replies.sendByteMessage(reinterpret_cast<const unsigned char*>(answer.data()),
                                    static_cast<unsigned>(answer.size()), {{"Type", "SSS"}});
        Str_Delete_Ex(nullptr, failure);
    }
    void onException(const cms::CMSException&) override {}

    bool waitForRequests(std::size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, BrokerPatience, [&] { return requests.size() >= count; });
    }
    std::vector<Request> recorded() {
        std::lock_guard<std::mutex> hold(lock);
        return requests;
    }
    void setBehaviour(const std::string& name, Behaviour behaviour) {
        std::lock_guard<std::mutex> hold(lock);
        behaviours[name] = behaviour;
    }

private:
    static std::string text(const XMLCh* value) {
        char* bytes = xercesc::XMLString::transcode(value);
        std::string result = bytes != nullptr ? bytes : "";
        xercesc::XMLString::release(&bytes);
        return result;
    }

    static Request parse(const std::string& body) {
        Request request;
        const std::size_t colon = body.find(':');
        request.name = body.substr(0, colon);
        if (colon == std::string::npos) return request;
        const std::string xml = body.substr(colon + 1);
        xercesc::XercesDOMParser parser;
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), "request");
        parser.parse(source);
        xercesc::DOMDocument* document = parser.getDocument();
        if (document == nullptr || document->getDocumentElement() == nullptr) return request;
        XMLCh* tag = xercesc::XMLString::transcode("Param");
        XMLCh* nameAttribute = xercesc::XMLString::transcode("name");
        XMLCh* valueAttribute = xercesc::XMLString::transcode("value");
        xercesc::DOMNodeList* params = document->getDocumentElement()->getElementsByTagName(tag);
        for (XMLSize_t i = 0; i < params->getLength(); ++i) {
            auto* element = static_cast<xercesc::DOMElement*>(params->item(i));
            request.params.emplace(text(element->getAttribute(nameAttribute)),
                                   text(element->getAttribute(valueAttribute)));
        }
        xercesc::XMLString::release(&tag);
        xercesc::XMLString::release(&nameAttribute);
        xercesc::XMLString::release(&valueAttribute);
        return request;
    }

    static std::string answerOf(const std::string& name, const std::map<std::string, std::string>& params) {
        std::string xml = name + ":<?xml version=\"1.0\" encoding=\"UTF-8\"?><Command>";
        for (const auto& param : params) {
            xml += "<Param name=\"" + param.first + "\" type=\"string\" value=\"" + param.second + "\"/>";
        }
        return xml + "</Command>";
    }

    // Under the lock.
    std::string respond(Request& request) {
        std::map<std::string, std::string> out{{"id", "1"}, {"responseId", request.params["id"]}};
        if (request.name == "AccessCheckRequest") {
            for (const char* echoed : {"resource", "type", "userId"}) out[echoed] = request.params[echoed];
            auto found = rights.find(request.params["userId"] + " " + request.params["resource"]);
            out["rights"] = std::to_string(found != rights.end() ? found->second : 0);
            out["name"] = "module " + request.params["resource"];
            return answerOf("AccessCheckResponse", out);
        }
        if (request.name == "IdentifyUserRequest") {
            for (const char* echoed : {"type", "procConnId"}) out[echoed] = request.params[echoed];
            auto found = users.find(request.params["username"]);
            const bool known = found != users.end() &&
                               (request.params["type"] == "IdentifyFromUsername" ||
                                found->second.password == request.params["password"]);
            out["identified"] = known ? "1" : "0";
            if (known) {
                const UserRecord& user = found->second;
                out["userClass"] = "1";
                out["userId"] = user.userId;
                out["username"] = found->first;
                out["userDn"] = "";
                out["passwordNeedsChange"] = user.passwordNeedsChange ? "1" : "0";
                out["mayManage"] = user.mayManage ? "1" : "0";
                out["mayEditUserList"] = user.mayEditUserList ? "1" : "0";
                out["mayEditGroupList"] = "0";
                out["mayOverrideAccessControls"] = "0";
                out["mayArchive"] = user.mayArchive ? "1" : "0";
            }
            return answerOf("IdentifyUserResponse", out);
        }
        if (request.name == "SavePwvUserRequest" || request.name == "SignPwvUsersRequest") {
            out["successful"] = "1";
            out["logMessage"] = "";
            return answerOf(request.name == "SavePwvUserRequest" ? "SavePwvUserResponse" : "SignPwvUsersResponse",
                            out);
        }
        return std::string();
    }

    TOLVAMessaging::GenericMessageProducer replies;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Request> requests;
};

}  // namespace testsupport
