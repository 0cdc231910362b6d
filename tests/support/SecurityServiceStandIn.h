#pragma once
// A stand-in for the outside security service, over a real broker through
// the broker layer: it consumes "QEB.INTEROP", records every request (its
// name, parameters, "Type" property and reply-to) and answers bytes messages
// on "KESTRO.SERVER" from its tables of users and rights. It reads requests
// with a few lines of Xerces of its own and writes answers as text, so a
// fault of the server's message code cannot hide behind it. Header only, for
// test programs linked with the security library.
//
// Per request kind, or per user name of a login and resource of a check, it
// answers at once, later (after a delay, or when the test releases it),
// never, with garbage of several kinds, or as for another request (an id no
// request has, a changed echoed field, twice). The test may also send an
// answer no request asked for. Answers go out from a thread of their own, in
// the order they fall due.
//
// A user is identified by name, by name and password, or by the DN of the
// certificate, as the request's kind says.
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "general/GenericMessageConsumer.h"
#include "general/GenericMessageProducer.h"
#include "general/XmlEscape.h"
#include "tests/support/MessagingProbes.h"

namespace testsupport {

class SecurityServiceStandIn : public TOLVAMessaging::GenericMessageConsumer {
public:
    enum class Behaviour {
        Answer,
        Never,
        Garbage,       // not XML
        OtherRequest,  // a "responseId" no request has
        Late,          // answered `lateDelay` after the request
        Held,          // answered when the test calls release()
        TextMessage,   // the answer as a text message
        NoColon,       // the answer without its "Name:" header
        Doctype,       // a DOCTYPE after the XML declaration
        Oversize,      // padded past 64 KiB
        MissingParam,  // without "rights" (a check) or "userClass" (a login)
        NotANumber,    // "rights" (a check) or "identified" (a login) is "all"
        ChangedEcho,   // "type" (a check) or "procConnId" (a login) changed
        Twice,         // the answer sent twice
    };

    struct Request {
        std::string name;
        std::map<std::string, std::string> params;  // first value of each
        std::string typeProperty;
        bool hadReplyTo = false;
    };
    struct UserRecord {
        UserRecord() = default;
        UserRecord(std::string password, std::string userId, bool mayManage = false, bool mayEditUserList = false,
                   bool mayArchive = false, bool passwordNeedsChange = false, std::string dn = std::string())
            : password(std::move(password)), userId(std::move(userId)), mayManage(mayManage),
              mayEditUserList(mayEditUserList), mayArchive(mayArchive), passwordNeedsChange(passwordNeedsChange),
              dn(std::move(dn)) {}

        std::string password;
        std::string userId;
        bool mayManage = false;
        bool mayEditUserList = false;
        bool mayArchive = false;
        bool passwordNeedsChange = false;
        std::string dn;  // of the user's certificate, as the server reads it; empty: none
    };

    explicit SecurityServiceStandIn(const std::string& brokerUri)
        : GenericMessageConsumer(brokerUri, "QEB.INTEROP", "", false),
          replies(brokerUri, "KESTRO.SERVER", false, "stand-in") {
        // Counted by Xerces: the server's code in the same program may hold
        // the library too.
        xercesc::XMLPlatformUtils::Initialize();
        sender = std::thread([this] { sendAnswers(); });
        run();
    }
    ~SecurityServiceStandIn() override {
        cleanup();
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
            changed.notify_all();
        }
        sender.join();
        xercesc::XMLPlatformUtils::Terminate();
    }

    // Tables; set before the requests come.
    std::map<std::string, UserRecord> users;             // by user name
    std::map<std::string, int> rights;                   // "userId resource" -> rights
    std::map<std::string, Behaviour> behaviours;         // by request name; default Answer
    std::map<std::string, Behaviour> behavioursByKey;    // by "username" or "resource"; over `behaviours`
    std::chrono::milliseconds lateDelay{500};            // of Behaviour::Late

    void onMessage(const cms::Message* message) override {
        std::unique_ptr<const cms::Message> owned(message);
        const auto* bytes = dynamic_cast<const cms::BytesMessage*>(message);
        if (bytes == nullptr) return;
        const std::vector<unsigned char>& body = bytes->getBodyBytes();
        Request request = parse(std::string(body.begin(), body.end()));
        request.typeProperty = message->propertyExists("Type") ? message->getStringProperty("Type") : "";
        request.hadReplyTo = message->getCMSReplyTo() != nullptr;
        std::lock_guard<std::mutex> hold(lock);
        requests.push_back(request);
        changed.notify_all();
        Behaviour behaviour = Behaviour::Answer;
        auto found = behaviours.find(request.name);
        if (found != behaviours.end()) behaviour = found->second;
        const std::string key = request.params[request.name == "IdentifyUserRequest" ? "username" : "resource"];
        auto byKey = behavioursByKey.find(key);
        if (byKey != behavioursByKey.end()) behaviour = byKey->second;
        if (behaviour == Behaviour::Never) return;
        std::string answer = behaviour == Behaviour::Garbage ? std::string("IdentifyUserResponse:not xml <") : respond(request);
        if (answer.empty()) return;
        const bool check = request.name == "AccessCheckRequest";
        Outgoing outgoing{std::chrono::steady_clock::now(), false, false, std::string()};
        switch (behaviour) {
        case Behaviour::OtherRequest:
            setParam(answer, "responseId", std::to_string(std::atoll(request.params["id"].c_str()) + 1000000));
            break;
        case Behaviour::Late: outgoing.due += lateDelay; break;
        case Behaviour::Held: outgoing.held = true; break;
        case Behaviour::TextMessage: outgoing.text = true; break;
        case Behaviour::NoColon: answer.erase(0, answer.find(':') + 1); break;
        case Behaviour::Doctype: answer.insert(answer.find("?>") + 2, "<!DOCTYPE Command>"); break;
        case Behaviour::Oversize:
            answer.insert(answer.rfind("</Command>"), "<!--" + std::string(70 * 1024, 'x') + "-->");
            break;
        case Behaviour::MissingParam: removeParam(answer, check ? "rights" : "userClass"); break;
        case Behaviour::NotANumber: setParam(answer, check ? "rights" : "identified", "all"); break;
        case Behaviour::ChangedEcho:
            if (check) {
                setParam(answer, "type", request.params["type"] == "FileOpen" ? "FileLock" : "FileOpen");
            } else {
                setParam(answer, "procConnId", std::to_string(std::atoll(request.params["procConnId"].c_str()) + 1000));
            }
            break;
        default: break;
        }
        outgoing.body = answer;
        outgoingAnswers.push_back(outgoing);
        if (behaviour == Behaviour::Twice) outgoingAnswers.push_back(outgoing);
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
    // The behaviour for requests of that user name (a login) or resource (a
    // check), over the one by request name.
    void setBehaviourFor(const std::string& key, Behaviour behaviour) {
        std::lock_guard<std::mutex> hold(lock);
        behavioursByKey[key] = behaviour;
    }
    // Sends every held answer now.
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        for (Outgoing& outgoing : outgoingAnswers) {
            if (outgoing.held) {
                outgoing.held = false;
                outgoing.due = std::chrono::steady_clock::now();
            }
        }
        changed.notify_all();
    }
    // Sends the answer to a request of that name and those parameters (an
    // "id" of 0 unless given) that was never made.
    void sendUnsolicited(const std::string& requestName, std::map<std::string, std::string> params) {
        std::lock_guard<std::mutex> hold(lock);
        Request request{requestName, std::move(params), "", false};
        request.params.emplace("id", "0");
        outgoingAnswers.push_back({std::chrono::steady_clock::now(), false, false, respond(request)});
        changed.notify_all();
    }
    // True when `count` answers have been sent within the patience.
    bool waitForAnswersSent(std::size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, BrokerPatience, [&] { return answersSent >= count; });
    }
    std::size_t sentCount() {
        std::lock_guard<std::mutex> hold(lock);
        return answersSent;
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

    // The parameter of an answer this stand-in wrote, with another value, or
    // removed.
    static void setParam(std::string& answer, const std::string& name, const std::string& value) {
        const std::string opening = "<Param name=\"" + name + "\"";
        const std::size_t at = answer.find(opening);
        if (at == std::string::npos) return;
        const std::size_t end = answer.find("/>", at) + 2;
        answer.replace(at, end - at, opening + " type=\"string\" value=\"" + value + "\"/>");
    }
    static void removeParam(std::string& answer, const std::string& name) {
        const std::size_t at = answer.find("<Param name=\"" + name + "\"");
        if (at != std::string::npos) answer.erase(at, answer.find("/>", at) + 2 - at);
    }

    static std::string answerOf(const std::string& name, const std::map<std::string, std::string>& params) {
        std::string xml = name + ":<?xml version=\"1.0\" encoding=\"UTF-8\"?><Command>";
        for (const auto& param : params) {
            xml += "<Param name=\"" + param.first + "\" type=\"string\" value=\"" + xmlEscape(param.second) +
                   "\"/>";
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
            // By the certificate's DN alone, by name alone, or by name and
            // password; with both, a user who has a DN must present it.
            const std::string& kind = request.params["type"];
            const std::string& dn = request.params["userDn"];
            auto found = users.find(request.params["username"]);
            if (kind == "IdentifyFromDn") {
                found = std::find_if(users.begin(), users.end(),
                                     [&](const auto& user) { return !dn.empty() && user.second.dn == dn; });
            }
            bool known = found != users.end();
            if (known && kind != "IdentifyFromUsername" && kind != "IdentifyFromDn") {
                known = found->second.password == request.params["password"];
            }
            if (known && kind == "IdentifyFromDnUsernamePass" && !found->second.dn.empty()) {
                known = found->second.dn == dn;
            }
            out["identified"] = known ? "1" : "0";
            if (known) {
                const UserRecord& user = found->second;
                out["userClass"] = "1";
                out["userId"] = user.userId;
                out["username"] = found->first;
                out["userDn"] = user.dn;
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

    struct Outgoing {
        std::chrono::steady_clock::time_point due;
        bool held = false;
        bool text = false;
        std::string body;
    };

    // The sending thread: each answer when it falls due and is not held, in
    // the order they were queued among those due.
    void sendAnswers() {
        std::unique_lock<std::mutex> hold(lock);
        while (!stopping) {
            auto next = outgoingAnswers.end();
            for (auto it = outgoingAnswers.begin(); it != outgoingAnswers.end(); ++it) {
                if (!it->held && (next == outgoingAnswers.end() || it->due < next->due)) next = it;
            }
            if (next == outgoingAnswers.end()) {
                changed.wait(hold);
                continue;
            }
            if (next->due > std::chrono::steady_clock::now()) {
                const auto due = next->due;  // the list may grow meanwhile
                changed.wait_until(hold, due);
                continue;
            }
            const Outgoing outgoing = *next;
            outgoingAnswers.erase(next);
            hold.unlock();
            const char* failure =
                outgoing.text ? replies.sendTextMessage(outgoing.body)
                              : replies.sendByteMessage(reinterpret_cast<const unsigned char*>(outgoing.body.data()),
                                                        static_cast<unsigned>(outgoing.body.size()), {{"Type", "SSS"}});
            Str_Delete_Ex(nullptr, failure);
            hold.lock();
            ++answersSent;
            changed.notify_all();
        }
    }

    TOLVAMessaging::GenericMessageProducer replies;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Request> requests;
    std::vector<Outgoing> outgoingAnswers;
    std::size_t answersSent = 0;
    bool stopping = false;
    std::thread sender;
};

}  // namespace testsupport
