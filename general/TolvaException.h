#pragma once
// TolvaException, the one exception base of the class-based layers. An
// exception carries a catalogue message (its key as message id, its English
// text as a template with named placeholders), the named argument values, an
// optional system error number, the source position of the throw site and an
// optional inner exception that caused it.
//
// It renders itself in two forms:
// - brief: the expanded message, "; " and the system's error text when there
//   is a system error number, then the inner exceptions' brief forms on the
//   following lines;
// - full: the class name and ": ", the expanded message, the system error
//   text, "; " and the source position "file(line)", "; v" with the product
//   version and build number "(97832)", then the inner exceptions' full forms
//   on the following lines.
//
// Placeholders in a template are "%" followed by a name (a letter, then
// letters, digits and "_"). A name that is exactly "s" or "d" (a printf
// conversion left in a catalogue text) is looked up as that letter followed by
// the number of placeholders before it: in "%s and %s" the names are s0 and
// s1. A placeholder without a value renders as "?"; "%%" renders as "%".
//
// Deriving: a subclass passes its arguments to a protected or public base
// constructor and overrides cloneSelf() so that inner exceptions keep their
// class (see DomainException). A subclass that records a system error number
// calls setSystemErrorNumber() in its constructor.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

class TolvaException : public std::exception {
public:
    using ArgumentMap = std::map<std::string, std::string>;

    // One argument value as text.
    class ArgVal {
    public:
        ArgVal() = default;
        ArgVal(const char* text);  // null: empty
        ArgVal(const std::string& text);
        ArgVal(int value);  // decimal
        const std::string& text() const { return text_; }

    private:
        std::string text_;
    };

    // The message and its arguments, filled at the throw site:
    //   TolvaException::ArgsDef(Error_X_G11NID, Error_X_Mess_EN_PRIVATE,
    //                           "ACTION", "open", "STRERROR", text)
    // Pairs whose name is null are skipped; a later pair with the name of an
    // earlier one replaces its value.
    class ArgsDef {
    public:
        ArgsDef(const char* messageId, const char* messageTemplate, const char* name1 = nullptr,
                const ArgVal& value1 = {}, const char* name2 = nullptr, const ArgVal& value2 = {},
                const char* name3 = nullptr, const ArgVal& value3 = {}, const char* name4 = nullptr,
                const ArgVal& value4 = {}, const char* name5 = nullptr, const ArgVal& value5 = {});
        virtual ~ArgsDef() = default;
        ArgsDef(const ArgsDef&) = default;
        ArgsDef& operator=(const ArgsDef&) = default;

        // Adds or replaces one argument.
        void set(const char* name, const ArgVal& value);

        const char* messageId;        // catalogue key, or null
        const char* messageTemplate;  // catalogue text, or null
        ArgumentMap arguments;
    };

    // Everything empty.
    TolvaException();
    // The template is a copy of text (null: none); no id, no arguments, no
    // source position.
    explicit TolvaException(const char* text);
    // Copies the message id, template and arguments and records the source
    // position. When inner is given, the exception keeps a clone of it, so the
    // caller's inner object may go away.
    TolvaException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                   const TolvaException* inner = nullptr);
    // Copies everything but the cached renderings; the inner exception is
    // shared, not cloned again.
    TolvaException(const TolvaException& other);
    TolvaException& operator=(const TolvaException& other);
    ~TolvaException() override;

    // The brief form; the same pointer on every call.
    const char* what() const noexcept override;
    // A heap copy of the most-derived class (of the nearest class that
    // overrides this).
    virtual std::unique_ptr<TolvaException> cloneSelf() const;
    // Builds the brief or the full form into out (replacing its content).
    virtual void what(std::string& out, bool brief) const;
    // The brief or full form, built on first request and kept from then on.
    virtual const char* what(bool brief) const;
    // The value of a named argument, or an empty text.
    virtual std::string getProperty(const std::string& name) const;
    // Writes the expanded template (nothing when there is none).
    virtual void appendFormattedMessage(std::ostream& stream, bool brief, const char* separator) const;
    // Writes the system error text and, in the full form, the source position
    // and the product version, each after its separator.
    virtual void appendSuffixInfo(std::ostream& stream, bool brief, const char* separator) const;

    // The inner exception, or null.
    const TolvaException* getInnerException() const { return inner_.get(); }
    // The innermost exception of the chain (this one when it has no inner).
    const TolvaException& getBaseException() const;
    // The class name of the most-derived class, from the run-time type
    // ("DomainException", "SecureCommsException").
    std::string whatAmI() const;
    // Writes the raw template (or "Unknown exception") and one line
    // "\tname=\"value\"" per argument, in name order, on standard error.
    void dump() const;

    const char* getMessageId() const { return messageId_ ? messageId_->c_str() : nullptr; }
    const char* getMessageTemplate() const { return template_ ? template_->c_str() : nullptr; }
    const ArgumentMap& getArguments() const { return arguments_; }
    int getSystemErrorNumber() const { return systemErrorNumber_; }
    const std::string& getSourceFile() const { return sourceFile_; }
    int getSourceLine() const { return sourceLine_; }

    // A malloc'ed copy of text (release it with free), or null for null.
    static char* SafeStrdup(const char* text);

protected:
    // For subclasses that report a failed system call: 0 means none.
    void setSystemErrorNumber(int number);

private:
    std::shared_ptr<const TolvaException> inner_;
    ArgumentMap arguments_;
    std::optional<std::string> messageId_;
    int systemErrorNumber_ = 0;
    std::string sourceFile_;
    int sourceLine_ = 0;
    std::optional<std::string> template_;
    // Renderings made on first request; they never change once made.
    mutable std::optional<std::string> briefText_;
    mutable std::optional<std::string> fullText_;
};

// The text of any exception: a TolvaException's full form, another
// std::exception's what(), a thrown text, or "Unknown exception".
std::string exceptionText(const std::exception_ptr& thrown);
