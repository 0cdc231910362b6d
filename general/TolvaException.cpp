// The exception base: construction, template expansion and the two renderings.
#include "general/TolvaException.h"

#include "general/ProductBuild.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <typeinfo>

namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameCharacter(char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_'; }

// Keeps null apart from an empty text, so that getMessageId and getMessageTemplate can give null
// back.
std::optional<std::string> optionalCopy(const char* text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

// strerror_r comes in two kinds: the GNU one returns the text, the POSIX one
// fills the buffer and returns 0 on success.
[[maybe_unused]] const char* errorTextOf(const char* gnuResult, const char*) { return gnuResult; }
// The return type of the platform's strerror_r picks the overload at compile time; the other one
// stays unused, hence maybe_unused.
[[maybe_unused]] const char* errorTextOf(int posixResult, const char* buffer) { return posixResult == 0 ? buffer : ""; }

// The system's text for an error number, at most 1023 bytes, without trailing
// dots, blanks and control bytes.
std::string systemErrorText(int number) {
    char buffer[1024] = "";
    std::string text = errorTextOf(strerror_r(number, buffer, sizeof buffer), buffer);
    if (text.size() > sizeof buffer - 1) text.resize(sizeof buffer - 1);
    // The cast keeps bytes from 0x80 up, as in UTF-8 text: as negative chars they would compare
    // below '!' and be cut off.
    while (!text.empty() && (text.back() == '.' || static_cast<unsigned char>(text.back()) < '!'))
        text.pop_back();
    return text;
}

// The path from its first "\src\" or "/src/" on, else the whole path.
std::string sourcePosition(const std::string& path) {
    // npos is the largest value, so min gives the earlier match and npos only when neither form
    // occurs. "/home/x/src/general/A.cpp" becomes "/src/general/A.cpp".
    std::string::size_type start = std::min(path.find("\\src\\"), path.find("/src/"));
    return start == std::string::npos ? path : path.substr(start);
}

// A raw run-time type name after the simple rule: a leading "*", a leading
// decimal length and a leading "class " are skipped.
std::string undecoratedTypeName(const char* name) {
    // Takes "15DomainException" to "DomainException". A nested name such as "N1a1bE" starts with a
    // letter and comes back unchanged.
    if (*name == '*') ++name;
    while (isAsciiDigit(*name)) ++name;
    if (std::strncmp(name, "class ", 6) == 0) name += 6;
    return name;
}

}  // namespace

TolvaException::ArgVal::ArgVal(const char* text) : text_(text ? text : "") {}
TolvaException::ArgVal::ArgVal(const std::string& text) : text_(text) {}
TolvaException::ArgVal::ArgVal(int value) : text_(std::to_string(value)) {}

TolvaException::ArgsDef::ArgsDef(const char* messageId, const char* messageTemplate, const char* name1,
                                 const ArgVal& value1, const char* name2, const ArgVal& value2,
                                 const char* name3, const ArgVal& value3, const char* name4,
                                 const ArgVal& value4, const char* name5, const ArgVal& value5)
    : messageId(messageId), messageTemplate(messageTemplate) {
    set(name1, value1);
    set(name2, value2);
    set(name3, value3);
    set(name4, value4);
    set(name5, value5);
}

void TolvaException::ArgsDef::set(const char* name, const ArgVal& value) {
    if (name) arguments[name] = value.text();
}

TolvaException::TolvaException() = default;

TolvaException::TolvaException(const char* text) : template_(optionalCopy(text)) {}

TolvaException::TolvaException(const char* sourceFile, int sourceLine, const ArgsDef& definition,
                               const TolvaException* inner)
    : arguments_(definition.arguments),
      messageId_(optionalCopy(definition.messageId)),
      sourceFile_(sourceFile ? sourceFile : ""),
      sourceLine_(sourceLine),
      template_(optionalCopy(definition.messageTemplate)) {
    // The virtual clone keeps the inner exception's class; copying it as a TolvaException would
    // slice a subclass.
    if (inner) inner_ = inner->cloneSelf();
}

// The cached renderings start empty, so the copy builds its own text and never shares a buffer
// with other. Sharing inner_ suffices because it is held as const. A new data member must be added
// here and in operator=.
TolvaException::TolvaException(const TolvaException& other)
    : std::exception(other),
      inner_(other.inner_),
      arguments_(other.arguments_),
      messageId_(other.messageId_),
      systemErrorNumber_(other.systemErrorNumber_),
      sourceFile_(other.sourceFile_),
      sourceLine_(other.sourceLine_),
      template_(other.template_) {}

TolvaException& TolvaException::operator=(const TolvaException& other) {
    // Self-assignment must not reach the resets below: they would free the texts that earlier
    // what() calls handed out.
    if (this != &other) {
        inner_ = other.inner_;
        arguments_ = other.arguments_;
        messageId_ = other.messageId_;
        systemErrorNumber_ = other.systemErrorNumber_;
        sourceFile_ = other.sourceFile_;
        sourceLine_ = other.sourceLine_;
        template_ = other.template_;
        briefText_.reset();
        fullText_.reset();
    }
    return *this;
}

TolvaException::~TolvaException() = default;

void TolvaException::setSystemErrorNumber(int number) {
    systemErrorNumber_ = number;
    // A text rendered before this call lacks the system error, so both forms are dropped; pointers
    // what() returned earlier become invalid.
    briefText_.reset();
    fullText_.reset();
}

const char* TolvaException::what() const noexcept {
    try {
        // Rendering allocates and runs virtual hooks that may throw; an exception leaving this
        // noexcept function would end the process.
        return what(true);
    } catch (...) {
        return "TolvaException";  // out of memory while rendering
    }
}

std::unique_ptr<TolvaException> TolvaException::cloneSelf() const {
    return std::make_unique<TolvaException>(*this);
}

// Joins the output of the two virtual append hooks, so a subclass can change one part and keep the
// rest. The inner exception renders itself through its own override, which recurses down the
// chain. out is assigned last and keeps its old content if rendering throws.
void TolvaException::what(std::string& out, bool brief) const {
    std::ostringstream stream;
    const char* separator = "\n";
    if (!brief) {
        stream << whatAmI() << ": ";
        separator = "; ";
    }
    appendFormattedMessage(stream, brief, separator);
    appendSuffixInfo(stream, brief, separator);
    if (inner_) {
        std::string innerText;
        inner_->what(innerText, brief);
        stream << '\n' << innerText;
    }
    out = stream.str();
}

const char* TolvaException::what(bool brief) const {
    // The text is built in a local string first, so a failed rendering leaves the cache empty and
    // the next call tries again.
    std::optional<std::string>& cached = brief ? briefText_ : fullText_;
    if (!cached) {
        std::string text;
        what(text, brief);
        cached = std::move(text);
    }
    return cached->c_str();
}

// A missing argument and one with an empty value look the same here; getArguments tells them
// apart.
std::string TolvaException::getProperty(const std::string& name) const {
    auto found = arguments_.find(name);
    return found == arguments_.end() ? std::string() : found->second;
}

// Copies literal text up to each percent sign, then writes the argument named after it. Values go
// straight to the stream and are not scanned again, so a percent sign inside a value stays as it
// is. This version ignores the brief flag and the separator, which are there for overrides.
void TolvaException::appendFormattedMessage(std::ostream& stream, bool, const char*) const {
    if (!template_) return;
    const std::string& text = *template_;
    int placeholders = 0;
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type percent = text.find('%', at);
        if (percent == std::string::npos) {
            stream << text.substr(at);
            break;
        }
        stream << text.substr(at, percent - at);
        at = percent + 1;
        if (at < text.size() && isAsciiLetter(text[at])) {
            // The name takes as many characters as it can: "%FILEs" looks up "FILEs", not "FILE"
            // followed by an s.
            std::string::size_type end = at + 1;
            while (end < text.size() && isNameCharacter(text[end])) ++end;
            std::string name = text.substr(at, end - at);
            // A printf conversion left in a catalogue text is numbered by its
            // place among the placeholders.
            if (name == "s" || name == "d") name += std::to_string(placeholders);
            auto found = arguments_.find(name);
            stream << (found == arguments_.end() ? "?" : found->second);
            ++placeholders;
            at = end;
        } else {
            stream << '%';
            // at is already past the first percent sign; a second one is skipped so that "50%%"
            // gives "50%". A lone sign, as in "5% of", stays.
            if (at < text.size() && text[at] == '%') ++at;
        }
    }
}

void TolvaException::appendSuffixInfo(std::ostream& stream, bool brief, const char* separator) const {
    if (systemErrorNumber_ != 0) {
        std::string text = systemErrorText(systemErrorNumber_);
        // Only the full form falls back to the number: 5 without a text gives "[Error
        // 0x00000005]", while the brief form leaves the part out.
        if (text.empty() && !brief) {
            char number[32];
            // Going through unsigned first keeps a negative number at eight digits: -1 prints as
            // FFFFFFFF even where long has 64 bits.
            std::snprintf(number, sizeof number, "[Error 0x%08lX]",
                          static_cast<unsigned long>(static_cast<unsigned>(systemErrorNumber_)));
            text = number;
        }
        // Uses "; " rather than separator, which is a line break in the brief form.
        if (!text.empty()) stream << "; " << text;
    }
    if (brief) return;
    if (!sourceFile_.empty()) stream << separator << sourcePosition(sourceFile_) << '(' << sourceLine_ << ')';
    stream << separator << 'v' << TolvaProductVersionText << '(' << TolvaBuildNumber << ')';
}

// The result belongs to this exception's chain, so the reference must not outlive it.
const TolvaException& TolvaException::getBaseException() const {
    const TolvaException* exception = this;
    while (exception->inner_) exception = exception->inner_.get();
    return *exception;
}

std::string TolvaException::whatAmI() const {
    // The class is polymorphic, so typeid gives the run-time class; called from a base constructor
    // it would give that base instead.
    const char* raw = typeid(*this).name();
    int status = 0;
    // __cxa_demangle returns malloc'ed memory, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled) return demangled.get();
    return undecoratedTypeName(raw);
}

void TolvaException::dump() const {
    // The template is passed as an argument, not as the format, because its own percent signs
    // would be read as conversions.
    std::fprintf(stderr, "%s\n", template_ ? template_->c_str() : "Unknown exception");
    for (const auto& [name, value] : arguments_) std::fprintf(stderr, "\t%s=\"%s\"\n", name.c_str(), value.c_str());
}

char* TolvaException::SafeStrdup(const char* text) { return text ? strdup(text) : nullptr; }

// Rethrows to find the type, so thrown must not be null. TolvaException has to be caught before
// std::exception, its base, whose handler would give only the brief form. The text is copied into
// the result before the exception can be released.
std::string exceptionText(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const TolvaException& e) {
        return e.what(false);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text != nullptr ? text : "";
    } catch (...) {
        return "Unknown exception";
    }
}
