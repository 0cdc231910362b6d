#pragma once
// Result messages: the value that the class-based layers return instead of
// throwing, and (as FacilityMessage) what the token readers and writers throw.
//
// A message is a list of entries, each a text with an error number and the
// facility code of the component that made it. One process-wide message
// means success; every other message, even one built by hand with the same
// text, is a failure. Copies share one implementation, so an entry stored
// through one copy is seen by all of them.
#include <memory>
#include <string>
#include <vector>

class MessageImp {
public:
    struct Entry {
        std::string text;
        int errorNumber;
        int facilityCode;
    };

    MessageImp(std::string text, int errorNumber, int facilityCode);

    void add(std::string text, int errorNumber, int facilityCode);
    int count() const { return static_cast<int>(entries_.size()); }
    // An index below 0 or not below the count gives the last entry.
    const Entry& entry(int index) const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;  // never empty
};

// The read interface of a message. It has no data and is never deleted
// through, so it has no virtual destructor.
class IMessage {
public:
    virtual std::string getText() const = 0;
    virtual int getEntryCount() const = 0;
    virtual std::string getEntryText(int index) const = 0;
    virtual int getEntryErrorNum(int index) const = 0;
    virtual bool failure() const = 0;
    virtual bool success() const = 0;

protected:
    IMessage() = default;
    IMessage(const IMessage&) = default;
    IMessage& operator=(const IMessage&) = default;
    ~IMessage() = default;
};

class Message : public IMessage {
public:
    // A success: shares the success message's implementation.
    Message();
    // A failure with one entry. A null text is stored as an empty one.
    Message(const std::string& text, int errorNumber, int facilityCode);
    Message(const char* text, int errorNumber, int facilityCode);
    // Copies and assignments share the other message's implementation.
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    virtual ~Message() = default;

    // A copy of the success message.
    static Message getSucceeded();

    bool success() const override;
    bool failure() const override { return !success(); }
    bool isSuccessMessage() const { return success(); }
    explicit operator bool() const { return success(); }
    bool operator!() const { return failure(); }

    // Every entry's text followed by "\n", in entry order.
    std::string getText() const override;
    int getEntryCount() const override;
    // The entry's fields; an index below 0 or not below the count gives the
    // last entry's.
    std::string getEntryText(int index) const override;
    int getEntryErrorNum(int index) const override;
    int getEntryFacilityCode(int index) const;

    // Adds an entry. The success message itself never changes: a message
    // that is the success gets an implementation of its own holding only the
    // new entry. Otherwise every copy of this message sees the entry.
    void store(const std::string& text, int errorNumber, int facilityCode);

    // Null for a success; else an interned copy of getText() that the caller
    // releases with Str_Delete_Ex.
    explicit operator char*() const;

    // Registers a name for a facility code; false, with an assertion entry in
    // the log, when the code already has one (the first name stays).
    static bool RegisterFacilityCode(const std::string& name, int code);
    // The registered name, or "Unknown facility code".
    static std::string GetFacilityName(int code);

private:
    explicit Message(std::shared_ptr<MessageImp> imp) : imp_(std::move(imp)) {}
    static const Message& successMessage();

    std::shared_ptr<MessageImp> imp_;
};

// A message whose first entry has facility code N: 443 the XML reader, 801
// the relational store, 1000 the token writer, 1001 the token reader.
template <int N>
class FacilityMessage : public Message {
public:
    FacilityMessage(const std::string& text, int errorNumber) : Message(text, errorNumber, N) {}
    FacilityMessage(const char* text, int errorNumber) : Message(text, errorNumber, N) {}
};

// A static object whose construction registers a facility name, so that
// names are in place before main runs.
class FacilityCodeRegister {
public:
    FacilityCodeRegister(const std::string& name, int code) { Message::RegisterFacilityCode(name, code); }
};
