#include "platform/TrzKeyRing.h"

#include "platform/TrzResultCodes.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace trz {
namespace {

const char kFormatLine[] = "tolva-keyring 1";
const char kKeyRingExtension[] = ".kdb";
const char kStashExtension[] = ".sth";
// Far above any real key ring; refuses to read a wrong file whole.
const std::streamsize kMaxKeyRingBytes = 4 * 1024 * 1024;
const std::size_t kMaxPasswordBytes = 1024;

// A password that is wiped from memory when it ends.
class Password {
public:
    ~Password() { OPENSSL_cleanse(&text_[0], text_.size()); }
    std::string& text() { return text_; }

private:
    std::string text_;
};

bool readStash(const std::string& path, Password& password, std::string& why) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "the stash file " + path + " cannot be read";
        return false;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        why = "the stash file " + path + " may be read by others; its mode must be 0600";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::getline(in, password.text());
    if (!in && !in.eof()) {
        why = "the stash file " + path + " cannot be read";
        return false;
    }
    std::string& text = password.text();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text.size() > kMaxPasswordBytes) {
        why = "the stash file " + path + " holds no password";
        return false;
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string& content, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "the key ring " + path + " cannot be opened";
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
    if (in.bad() || static_cast<std::streamsize>(content.size()) > kMaxKeyRingBytes) {
        why = "the key ring " + path + " cannot be read";
        return false;
    }
    return true;
}

int passwordCallback(char* buffer, int size, int, void* userData) {
    const std::string& password = *static_cast<const std::string*>(userData);
    if (static_cast<int>(password.size()) > size) return -1;
    std::memcpy(buffer, password.data(), password.size());
    return static_cast<int>(password.size());
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Reads the file line by line into keys and trust anchors.
class KeyRingParser {
public:
    KeyRingParser(const std::string& password, std::vector<KeyRingEntry>& keys,
                  std::vector<X509Ptr>& trusted)
        : password_(password), keys_(keys), trusted_(trusted) {}

    bool parse(const std::string& content, std::string& why) {
        std::istringstream lines(content);
        std::string line;
        while (std::getline(lines, line)) {
            ++lineNumber_;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!takeLine(line)) {
                why = "line " + std::to_string(lineNumber_) + ": " + error_;
                return false;
            }
        }
        if (lineNumber_ == 0) return fail(why, "the key ring is empty");
        if (!pemType_.empty()) return fail(why, "the key ring ends inside a PEM block");
        if (!closeSection()) {
            why = error_;
            return false;
        }
        return true;
    }

private:
    enum class Section { None, Key, Trusted };

    bool fail(std::string& why, const std::string& text) {
        why = text;
        return false;
    }
    bool error(const std::string& text) {
        error_ = text;
        return false;
    }

    bool takeLine(const std::string& line) {
        if (lineNumber_ == 1) return line == kFormatLine || error("not a key ring of this format");
        if (!pemType_.empty()) return takePemLine(line);
        if (line.empty() || line[0] == '#') return true;
        if (startsWith(line, "-----BEGIN ") && line.size() > 16 &&
            line.compare(line.size() - 5, 5, "-----") == 0) {
            if (section_ == Section::None) return error("a PEM block outside a section");
            pemType_ = line.substr(11, line.size() - 16);
            pemText_ = line + "\n";
            return true;
        }
        if (line == "trusted") {
            if (!closeSection()) return false;
            section_ = Section::Trusted;
            return true;
        }
        if (startsWith(line, "key ")) {
            if (!closeSection()) return false;
            return openKey(trimmed(line.substr(4)));
        }
        return error("unknown line");
    }

    static std::string trimmed(const std::string& text) {
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    }

    bool openKey(const std::string& label) {
        if (label.empty()) return error("a key without a label");
        for (const KeyRingEntry& entry : keys_) {
            if (entry.label == label) return error("the label " + label + " is given twice");
        }
        keys_.emplace_back();
        keys_.back().label = label;
        section_ = Section::Key;
        return true;
    }

    bool takePemLine(const std::string& line) {
        pemText_ += line + "\n";
        if (line != "-----END " + pemType_ + "-----") return true;
        const bool taken = takePemBlock();
        pemType_.clear();
        pemText_.clear();
        return taken;
    }

    bool takePemBlock() {
        BioPtr bio(BIO_new_mem_buf(pemText_.data(), static_cast<int>(pemText_.size())));
        if (!bio) return error("out of memory");
        if (pemType_ == "ENCRYPTED PRIVATE KEY") {
            if (section_ != Section::Key) return error("a private key outside a key section");
            KeyRingEntry& entry = keys_.back();
            if (entry.key) return error("a second private key for " + entry.label);
            if (!entry.chain.empty()) return error("the private key must come before the certificates");
            std::string password = password_;
            entry.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, passwordCallback, &password));
            OPENSSL_cleanse(&password[0], password.size());
            return entry.key || error("the key " + entry.label + " cannot be opened with the stash password");
        }
        if (pemType_ == "CERTIFICATE") {
            X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert) return error("a certificate cannot be read");
            if (section_ == Section::Key) {
                keys_.back().chain.push_back(std::move(cert));
            } else {
                trusted_.push_back(std::move(cert));
            }
            return true;
        }
        return error("a PEM block of type " + pemType_ + " is not allowed");
    }

    bool closeSection() {
        if (section_ == Section::Key) {
            const KeyRingEntry& entry = keys_.back();
            if (!entry.key) return error("the key " + entry.label + " has no private key");
            if (entry.chain.empty()) return error("the key " + entry.label + " has no certificate");
            if (X509_check_private_key(entry.chain.front().get(), entry.key.get()) != 1) {
                return error("the certificate of " + entry.label + " does not match its key");
            }
        } else if (section_ == Section::Trusted && trusted_.empty()) {
            return error("a trusted section without certificates");
        }
        section_ = Section::None;
        return true;
    }

    const std::string& password_;
    std::vector<KeyRingEntry>& keys_;
    std::vector<X509Ptr>& trusted_;
    Section section_ = Section::None;
    int lineNumber_ = 0;
    std::string pemType_;
    std::string pemText_;
    std::string error_;
};

}  // namespace

int KeyRing::load(const std::string& keyRingPath, const std::string& stashPath, std::string& why) {
    keys_.clear();
    trusted_.clear();
    Password password;
    std::string content;
    if (!readStash(stashPath, password, why) || !readWholeFile(keyRingPath, content, why)) {
        return TRZ_ERR_BAD_KEYFILE_PASSWORD;
    }
    KeyRingParser parser(password.text(), keys_, trusted_);
    const bool parsed = parser.parse(content, why);
    OPENSSL_cleanse(&content[0], content.size());
    if (!parsed) {
        why = keyRingPath + ": " + why;
        keys_.clear();
        trusted_.clear();
        return TRZ_ERR_BAD_KEYFILE_PASSWORD;
    }
    return TRZ_OK;
}

const KeyRingEntry* KeyRing::find(const std::string& label) const {
    for (const KeyRingEntry& entry : keys_) {
        if (entry.label == label) return &entry;
    }
    return nullptr;
}

std::string stashPathFor(const std::string& keyRingPath) {
    const auto extension = keyRingPath.find(kKeyRingExtension);
    if (extension == std::string::npos) return keyRingPath;
    return keyRingPath.substr(0, extension) + kStashExtension;
}

}  // namespace trz
