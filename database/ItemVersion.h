#pragma once
// The version of one database directory: a 64-bit sequence that rises by one
// with every committed change in the directory, and the server time of the
// last change. Clients compare versions to tell whether their copy of a
// directory is stale.
//
// It is kept in the directory's version file "version9.ver", a token stream
// whose body is the one-line integer element "ServerTimeStamp" and the
// one-line string element "Sequence" (the sequence in the hexadecimal form of
// LongUnsignedInteger: "00000001"), each on its own line. A directory
// without a version file has sequence 1 and time stamp 0. A save writes a
// new temporary file beside the version file (general/FileReplacement.h)
// and renames it over the old one, so the file on disk is always whole.
// Clients may read the version file but never change it
// (database/ProtectedPaths.h).
//
// Failure texts are interned (release them with Str_Delete_Ex, which leaves
// catalogue texts alone) or null.
#include <cstdint>
#include <string>

#include "database/LongUnsignedInteger.h"

class TokenReader;
class TokenWriter;

class ItemVersion : public LongUnsignedInteger {
public:
    // Keywords of the version file's two elements.
    static const char* const T_ServerTimeStamp;  // "ServerTimeStamp"
    static const char* const T_Sequence;         // "Sequence"

    // Sequence 1, time stamp 0, bound to no directory.
    ItemVersion();
    // Binds to the version file of the directory, named by its path relative
    // to the data directory ("/proj/mod"; empty or "/" for the data directory
    // itself), and loads it when it can be read; a missing or unreadable file
    // leaves sequence 1 and time stamp 0. A path that is no valid client path
    // leaves the version unbound.
    explicit ItemVersion(const char* relativeDir);
    ~ItemVersion() override;
    ItemVersion(const ItemVersion&) = default;
    ItemVersion& operator=(const ItemVersion&) = default;

    // Reads the two elements. Null, or "No timestamp part found in
    // ItemVersion", "No version part found in ItemVersion", "Unable to set
    // LUI from token stream", or the text of the reader's failure (also
    // logged); after a failure the version is sequence 1, time stamp 0.
    const char* load(TokenReader& reader);
    // Writes the two elements; null or the writer's failure (also logged).
    const char* save(TokenWriter& writer) const;
    // Writes the version to the file (under its plain name, outside any cache
    // level), through a temporary file renamed over it.
    const char* save(const char* fileName) const;
    // Saves to the bound file; an unbound version gives "null directory
    // name" and a failed assertion.
    const char* save() const;

    // One more in the sequence, and the server clock as the time stamp.
    ItemVersion& operator++();
    ItemVersion operator++(int);

    int32_t getTimestamp() const { return timestamp; }
    // The full name of the bound version file; empty when unbound.
    const std::string& getPath() const { return path; }

private:
    int32_t timestamp = 0;
    std::string path;
};
