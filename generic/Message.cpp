// Result messages, the success message and the facility register.
#include "generic/Message.h"

#include "general/Assertions.h"
#include "general/InternedStrings.h"
#include "generic/GenericMessages.h"

#include <map>

namespace {

// Assertion entries name this unit by the path the product has always shown.
const char kAssertionSource[] = "../generic/Message.cpp";

// Filled by static registration objects before main runs, hence made on
// first use rather than at load.
std::map<int, std::string>& facilityRegister() {
    // Constructed on the first call, so a registration object in another source file can use it
    // whatever order static objects are built in.
    static std::map<int, std::string> names;
    return names;
}

const FacilityCodeRegister registerNotSpecified(String_FacilityNotSpecified_Mess_EN_PRIVATE, 0);
const FacilityCodeRegister registerTokenWriter(String_FacilityTokenWriter_Mess_EN_PRIVATE, 1000);
const FacilityCodeRegister registerTokenReader(String_FacilityTokenReader_Mess_EN_PRIVATE, 1001);

}  // namespace

MessageImp::MessageImp(std::string text, int errorNumber, int facilityCode) {
    // Adding the first entry here is what makes the list non-empty from the start; nothing removes
    // entries later, and the fallback to the last entry relies on that.
    add(std::move(text), errorNumber, facilityCode);
}

void MessageImp::add(std::string text, int errorNumber, int facilityCode) {
    entries_.push_back(Entry{std::move(text), errorNumber, facilityCode});
}

const MessageImp::Entry& MessageImp::entry(int index) const {
    if (index < 0 || index >= count()) return entries_.back();
    return entries_[static_cast<size_t>(index)];
}

// Built through the constructor that takes an implementation. The default constructor could not be
// used, as it calls this function itself. Being a local static, it also works for messages made
// before main runs.
const Message& Message::successMessage() {
    static const Message success(
        std::make_shared<MessageImp>(String_OperationCompletedSuccessfully_Mess_EN_PRIVATE, 0, 0));
    return success;
}

Message::Message() : imp_(successMessage().imp_) {}

Message::Message(const std::string& text, int errorNumber, int facilityCode)
    : imp_(std::make_shared<MessageImp>(text, errorNumber, facilityCode)) {}

// The null is replaced before the string is made, since building a std::string from a null pointer
// is undefined.
Message::Message(const char* text, int errorNumber, int facilityCode)
    : Message(std::string(text ? text : ""), errorNumber, facilityCode) {}

Message Message::getSucceeded() { return successMessage(); }

// Success is identity of the shared implementation, not a matter of text or error number, so the
// constructors that take a text can never produce one.
bool Message::success() const { return imp_ == successMessage().imp_; }

std::string Message::getText() const {
    std::string text;
    for (const MessageImp::Entry& entry : imp_->entries()) {
        text += entry.text;
        text += '\n';
    }
    return text;
}

int Message::getEntryCount() const { return imp_->count(); }
std::string Message::getEntryText(int index) const { return imp_->entry(index).text; }
int Message::getEntryErrorNum(int index) const { return imp_->entry(index).errorNumber; }
int Message::getEntryFacilityCode(int index) const { return imp_->entry(index).facilityCode; }

void Message::store(const std::string& text, int errorNumber, int facilityCode) {
    // A copy taken before a success receives its first entry stays a success, because only this
    // object moves to the new implementation. Copies taken afterwards share it and see later
    // entries.
    if (success()) {
        imp_ = std::make_shared<MessageImp>(text, errorNumber, facilityCode);
        return;
    }
    imp_->add(text, errorNumber, facilityCode);
}

Message::operator char*() const {
    if (success()) return nullptr;
    // The interned copy is needed because the string from getText() ends with this statement.
    return Str_Save_Ex(nullptr, getText().c_str());
}

bool Message::RegisterFacilityCode(const std::string& name, int code) {
    // emplace leaves an existing entry alone and reports it in second. The order of static
    // construction across source files is not fixed, so which of two clashing names comes first is
    // not either.
    if (!facilityRegister().emplace(code, name).second) {
        zek_assert_fn(name.c_str(), kAssertionSource, __LINE__);
        return false;
    }
    return true;
}

std::string Message::GetFacilityName(int code) {
    const auto& names = facilityRegister();
    // Looking up with find keeps an unknown code from being added to the register.
    auto found = names.find(code);
    return found == names.end() ? String_UnknownFacilityCode_Mess_EN_PRIVATE : found->second;
}
