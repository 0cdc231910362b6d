#pragma once
// The key ring of a TLS environment and its stash file.
//
// Key ring file: text lines (LF or CRLF).
//   tolva-keyring 1          the first line: the format and its version
//   # any text               comment lines and blank lines are skipped
//   key LABEL                starts a key: LABEL is the rest of the line
//   -----BEGIN ENCRYPTED PRIVATE KEY-----
//   ...                      the key, PKCS#8 encrypted with the stash password
//   -----END ENCRYPTED PRIVATE KEY-----
//   -----BEGIN CERTIFICATE-----
//   ...                      the key's certificate, then optionally its chain,
//   -----END CERTIFICATE-----  each certificate followed by its issuer
//   trusted                  starts a set of trust anchors: one or more
//   -----BEGIN CERTIFICATE-----  certificates, each trusted as a root
// Labels are unique and not empty; a key section holds exactly one key and
// at least one certificate, the first matching the key. Nothing else is
// allowed: unencrypted keys and unknown lines are refused.
//
// Stash file: the password on its first line. It must be a regular file that
// neither group nor others may access (mode 0600 or stricter).
//
// The stash of a key ring is found from its name: everything from the first
// ".kdb" on is replaced by ".sth" (keys.kdb.bak gives keys.sth); a name
// without ".kdb" is the stash name unchanged.
#include "platform/TrzOpenSsl.h"

#include <string>
#include <vector>

namespace trz {

struct KeyRingEntry {
    std::string label;
    EvpPkeyPtr key;
    std::vector<X509Ptr> chain;  // the key's certificate first
};

class KeyRing {
public:
    // Reads the key ring and opens its keys with the stash's password.
    // TRZ_OK, or TRZ_ERR_BAD_KEYFILE_PASSWORD with `why` saying what is wrong.
    int load(const std::string& keyRingPath, const std::string& stashPath, std::string& why);

    const KeyRingEntry* find(const std::string& label) const;
    const std::vector<KeyRingEntry>& keys() const { return keys_; }
    const std::vector<X509Ptr>& trusted() const { return trusted_; }

private:
    std::vector<KeyRingEntry> keys_;
    std::vector<X509Ptr> trusted_;
};

std::string stashPathFor(const std::string& keyRingPath);

}  // namespace trz
