#pragma once
// Zip archives, written and read through libzip: the one unit that calls
// it. The installation's zip and unzip programs (platform/zip/) use it; the
// server never reads or writes an archive itself.
//
// Writing: members are collected first and written by finish(), into a
// temporary file beside the archive that is renamed into place only when it
// is whole; a finish() that fails, or a writer dropped unfinished, leaves no
// archive and no temporary file. An archive without members is still
// written: the bare end record with the comment (libzip writes nothing for
// zero entries). A member file is opened when finish() reaches it, without
// following a link, and must then still be a regular file.
//
// Reading: the archive's structure is checked when it is opened; a member's
// bytes are checked against their checksum as they are read. Results are an
// empty text on success, else the failure's text.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platformzip {

// The longest archive comment the format holds, in bytes.
constexpr std::size_t MaxCommentLength = 65535;

class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts a new archive at `path`; an existing file there is a failure.
    std::string create(const std::string& path);
    // A folder member "name/" (name without the trailing "/").
    std::string addDirectory(const std::string& name, uint32_t mode);
    // A file member read from `sourcePath` when finish() writes it.
    std::string addFile(const std::string& name, const std::string& sourcePath, uint32_t mode, uint64_t size,
                        int64_t modified);
    std::string setComment(const std::string& comment);
    // Writes the archive; `fileDone` runs after each member file is read,
    // with the count of files read so far.
    std::string finish(const std::function<void(int)>& fileDone);

private:
    struct State;
    std::unique_ptr<State> state;
};

struct ZipMember {
    std::string name;        // as stored
    uint64_t size = 0;       // uncompressed bytes
    bool directory = false;  // a folder member (name ending in "/")
    // A symbolic link, device, FIFO or socket by its stored file mode.
    bool special = false;
};

class ZipReader {
public:
    ZipReader();
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opens the archive for reading, checking its structure.
    std::string open(const std::string& path);
    const std::vector<ZipMember>& members() const { return list; }
    // The archive comment (empty when none).
    std::string comment() const;
    // Writes the bytes of member `index` to the descriptor; a checksum that
    // does not match is a failure.
    std::string extract(std::size_t index, int fd) const;

private:
    struct State;
    std::unique_ptr<State> state;
    std::vector<ZipMember> list;
};

}  // namespace platformzip
