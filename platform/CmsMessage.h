#pragma once
// Messages of the broker client: a text message (a text body) or a bytes
// message (a body of any bytes, zero bytes included), each with string
// properties and an optional reply-to destination.
//
// Property names and values may hold any text, ":" and line feeds included;
// they arrive as they were sent. A few names are the broker's own headers
// ("destination", "message-id", "reply-to", "content-length" and others:
// see isReservedPropertyName) and cannot be properties; setting one throws.
// A message made by a session is for sending; one received is readable at
// once, and so is its copy.
#include <memory>
#include <string>
#include <vector>

#include "platform/CmsDestination.h"
#include "platform/CmsException.h"

namespace cms {

class Message {
public:
    virtual ~Message() = default;

    // A copy with the same body, properties and destinations; the caller
    // owns it.
    virtual std::unique_ptr<Message> clone() const = 0;

    // Throws when the name is reserved.
    virtual void setStringProperty(const std::string& name, const std::string& value) = 0;
    // Throws when the message has no such property.
    virtual std::string getStringProperty(const std::string& name) const = 0;
    virtual bool propertyExists(const std::string& name) const = 0;
    // In name order.
    virtual std::vector<std::string> getPropertyNames() const = 0;

    // The destination a reply should go to, or null; the message keeps it.
    virtual const Destination* getCMSReplyTo() const = 0;
    // Keeps a copy; null clears it.
    virtual void setCMSReplyTo(const Destination* destination) = 0;
    // The destination a received message came from, or null.
    virtual const Destination* getCMSDestination() const = 0;
    // The broker's id of a received message; empty before sending.
    virtual std::string getCMSMessageID() const = 0;

    // The names that are broker headers and not properties.
    static bool isReservedPropertyName(const std::string& name);
};

class TextMessage : public Message {
public:
    virtual std::string getText() const = 0;
    // UTF-8 text: the broker keeps texts as Unicode, so other bytes above
    // 127 do not arrive as they were. A text cannot hold a zero byte (it
    // ends the frame): sending such a text throws.
    virtual void setText(const std::string& text) = 0;
};

class BytesMessage : public Message {
public:
    // The whole body; the message keeps it.
    virtual const std::vector<unsigned char>& getBodyBytes() const = 0;
    virtual int getBodyLength() const = 0;
    virtual void setBodyBytes(const unsigned char* bytes, int length) = 0;
};

}  // namespace cms
