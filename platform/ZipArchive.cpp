// Zip archives over libzip.
#include "platform/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

namespace platformzip {

namespace {

// Copies the text at once, because libzip's pointer belongs to the error object and does not
// outlive zip_error_fini.
std::string errorText(zip_error_t* error) { return zip_error_strerror(error); }

std::string archiveError(zip_t* archive) { return errorText(zip_get_error(archive)); }

// Opens the archive with libzip's flags; an empty text, or why not.
std::string openArchive(const std::string& path, int flags, zip_t*& archive) {
    int code = 0;
    archive = zip_open(path.c_str(), flags, &code);
    if (archive != nullptr) return std::string();
    zip_error_t error;
    // When zip_open fails there is no archive to ask, only a code. For codes that stand for a
    // system error this call also takes errno, so nothing that could change errno may come between
    // the two.
    zip_error_init_with_code(&error, code);
    std::string text = errorText(&error);
    zip_error_fini(&error);
    return text;
}

// Repeats a call that a signal interrupted.
ssize_t readSome(int fd, void* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// A write may take only part of the bytes, so the loop moves on by what was taken: 100 bytes with
// 60 written leaves 40 for the next round. A result of 0 counts as a failure, which keeps the loop
// from spinning.
bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// A member file's source: opened when libzip reads it, without following a
// link, and refused unless it is still a regular file.
struct FileSource {
    std::string path;
    // Size and time are what addFile() was told; ZIP_SOURCE_STAT reports them without looking at
    // the file.
    uint64_t size = 0;
    int64_t modified = 0;
    int fd = -1;
    // Each failing command leaves its reason here, because libzip asks for it in a separate
    // ZIP_SOURCE_ERROR call after the -1.
    zip_error_t error;
    std::function<void()> closed;
};

// libzip drives this during zip_close: open, read until 0, close. The descriptor is held only
// between open and close, so an archive with many members does not keep many files open.
zip_int64_t fileSourceCall(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<FileSource*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN: {
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, so the file type
        // check below gets its chance to refuse it.
        source->fd = ::open(source->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat info;
        if (source->fd < 0 || ::fstat(source->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            // Recorded before the close below, which could change errno. EINVAL stands for a path
            // that opened but is not a regular file.
            zip_error_set(&source->error, ZIP_ER_OPEN, source->fd < 0 ? errno : EINVAL);
            if (source->fd >= 0) ::close(source->fd);
            source->fd = -1;
            return -1;
        }
        return 0;
    }
    case ZIP_SOURCE_READ: {
        const ssize_t got = readSome(source->fd, data, length);
        if (got < 0) {
            zip_error_set(&source->error, ZIP_ER_READ, errno);
            return -1;
        }
        return got;
    }
    case ZIP_SOURCE_CLOSE:
        if (source->fd >= 0) ::close(source->fd);
        // Reset so that ZIP_SOURCE_FREE does not close the same number again, which by then may
        // belong to another file.
        source->fd = -1;
        if (source->closed) source->closed();
        return 0;
    case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&source->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->mtime = static_cast<time_t>(source->modified);
        stat->size = source->size;
        // libzip uses only the fields whose bits are set in valid.
        stat->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        // Last command for this source: the object allocated in addFile() is deleted here and must
        // not be touched afterwards.
        if (source->fd >= 0) ::close(source->fd);
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The -1 ends the argument list. Seeking is not offered, so libzip reads the file once
        // from start to end.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The end record of an archive without members, with its comment.
std::string emptyArchive(const std::string& comment) {
    // 22 bytes before the comment: the signature, 16 zero bytes for counts, size and offset, and
    // the comment's length with the low byte first. A comment of 300 bytes (0x012C) gives 0x2C,
    // 0x01. Two bytes hold at most 65535, the limit setComment() enforces.
    std::string record("PK\5\6", 4);
    record.append(16, '\0');
    record += static_cast<char>(comment.size() & 0xff);
    record += static_cast<char>((comment.size() >> 8) & 0xff);
    return record + comment;
}

}  // namespace

struct ZipWriter::State {
    zip_t* archive = nullptr;
    std::string path;
    // Kept beside libzip's own copy, because finish() needs it for an archive without members,
    // after the libzip handle is gone.
    std::string comment;
    // Members added successfully, folders included; 0 makes finish() write the bare end record
    // itself.
    zip_int64_t entries = 0;
    int filesDone = 0;
    std::function<void(int)> fileDone;
};

ZipWriter::ZipWriter() : state(std::make_unique<State>()) {}

ZipWriter::~ZipWriter() {
    // Drops the collected members without writing. finish() sets the pointer to null on each of
    // its paths, so a finished writer has nothing left to release.
    if (state->archive != nullptr) zip_discard(state->archive);
}

std::string ZipWriter::create(const std::string& path) {
    if (std::string failure = openArchive(path, ZIP_CREATE | ZIP_EXCL, state->archive); !failure.empty()) {
        return failure;
    }
    state->path = path;
    return std::string();
}

std::string ZipWriter::addDirectory(const std::string& name, uint32_t mode) {
    const zip_int64_t index = zip_dir_add(state->archive, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return archiveError(state->archive);
    // The Unix mode goes into the upper 16 bits; the low 0x10 is the DOS folder attribute. Mode
    // 0755 becomes 040755 = 0x41ED, stored as 0x41ED0010.
    zip_file_set_external_attributes(state->archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     ((S_IFDIR | (mode & 07777)) << 16) | 0x10);
    ++state->entries;
    return std::string();
}

std::string ZipWriter::addFile(const std::string& name, const std::string& sourcePath, uint32_t mode, uint64_t size,
                               int64_t modified) {
    auto* source = new FileSource;
    source->path = sourcePath;
    source->size = size;
    source->modified = modified;
    zip_error_init(&source->error);
    State* shared = state.get();
    // Runs inside zip_close, when libzip closes this member's file. The raw pointer holds because
    // State lives as long as the writer that owns the archive.
    source->closed = [shared] {
        ++shared->filesDone;
        if (shared->fileDone) shared->fileDone(shared->filesDone);
    };
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* zipSource = zip_source_function_create(fileSourceCall, source, &error);
    if (zipSource == nullptr) {
        // libzip has not taken the object over at this point, so it is released by hand; from here
        // on ZIP_SOURCE_FREE does that.
        zip_error_fini(&source->error);
        delete source;
        std::string text = errorText(&error);
        zip_error_fini(&error);
        return text;
    }
    zip_error_fini(&error);
    const zip_int64_t index = zip_file_add(state->archive, name.c_str(), zipSource, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // A refused source still belongs to the caller. Freeing it runs ZIP_SOURCE_FREE, which
        // deletes the FileSource too; after a successful add the archive owns it.
        zip_source_free(zipSource);
        return archiveError(state->archive);
    }
    // As for folders but without the DOS bit: mode 0644 becomes 0100644 = 0x81A4, stored as
    // 0x81A40000.
    zip_file_set_external_attributes(state->archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     (S_IFREG | (mode & 07777)) << 16);
    ++state->entries;
    return std::string();
}

std::string ZipWriter::setComment(const std::string& comment) {
    // Checked before the cast to 16 bits below, where 65536 would turn into 0.
    if (comment.size() > MaxCommentLength) return "Archive comment too long";
    state->comment = comment;
    if (zip_set_archive_comment(state->archive, comment.data(), static_cast<zip_uint16_t>(comment.size())) != 0) {
        return archiveError(state->archive);
    }
    return std::string();
}

std::string ZipWriter::finish(const std::function<void(int)>& fileDone) {
    // Stored first, because the sources' close callbacks call it from within zip_close.
    state->fileDone = fileDone;
    if (state->entries == 0) {
        zip_discard(state->archive);
        state->archive = nullptr;
        // Written whole beside the archive, then renamed into place.
        std::string temporary = state->path + ".XXXXXX";
        // mkstemp replaces the six X in place, hence the writable data(). The same folder means
        // the same file system, which rename needs.
        const int fd = ::mkstemp(temporary.data());
        if (fd < 0) return std::strerror(errno);
        const std::string record = emptyArchive(state->comment);
        // The bytes are forced to disk before the final name points to them.
        const bool written = writeAll(fd, record.data(), record.size()) && ::fsync(fd) == 0;
        const int error = errno;
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), state->path.c_str()) != 0) {
            // Either rename's errno or the one saved before the close, depending on which step
            // failed; rename is not tried after a failed write.
            const int failure = written ? errno : error;
            ::unlink(temporary.c_str());
            return std::strerror(failure);
        }
        return std::string();
    }
    // The member files are read and the archive is written here. On failure the handle stays open,
    // so its text is copied before it is discarded; on success libzip has freed it and only the
    // pointer is cleared.
    if (zip_close(state->archive) != 0) {
        std::string text = archiveError(state->archive);
        zip_discard(state->archive);
        state->archive = nullptr;
        return text;
    }
    state->archive = nullptr;
    return std::string();
}

struct ZipReader::State {
    zip_t* archive = nullptr;
};

ZipReader::ZipReader() : state(std::make_unique<State>()) {}

ZipReader::~ZipReader() {
    if (state->archive != nullptr) zip_discard(state->archive);
}

std::string ZipReader::open(const std::string& path) {
    if (std::string failure = openArchive(path, ZIP_RDONLY | ZIP_CHECKCONS, state->archive); !failure.empty()) {
        return failure;
    }
    const zip_int64_t count = zip_get_num_entries(state->archive, 0);
    list.clear();
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        // Raw names come back as the stored bytes, without conversion. A member whose name or size
        // libzip cannot give fails the whole open.
        if (zip_stat_index(state->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) {
            return archiveError(state->archive);
        }
        ZipMember member;
        member.name = stat.name;
        member.size = stat.size;
        member.directory = !member.name.empty() && member.name.back() == '/';
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(state->archive, static_cast<zip_uint64_t>(i), 0, &system,
                                             &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            // The reverse of what the writer stores: 0xA1FF0000 gives 0xA1FF = 0120777, a symbolic
            // link, so the member is special. Members from other systems carry no Unix mode and
            // stay non-special.
            const mode_t mode = static_cast<mode_t>(attributes >> 16);
            // Only adds to the result: a name ending in "/" stays a folder whatever its mode says.
            if (S_ISDIR(mode)) member.directory = true;
            member.special = S_ISLNK(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
        }
        list.push_back(std::move(member));
    }
    return std::string();
}

std::string ZipReader::comment() const {
    int length = 0;
    const char* text = zip_get_archive_comment(state->archive, &length, ZIP_FL_ENC_RAW);
    // Built from the length, so a NUL inside the comment does not cut it short.
    return text != nullptr && length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::string ZipReader::extract(std::size_t index, int fd) const {
    zip_file_t* file = zip_fopen_index(state->archive, index, 0);
    if (file == nullptr) return archiveError(state->archive);
    char buffer[65536];
    std::string failure;
    for (;;) {
        // The checksum can only be judged once the last bytes are read, so a mismatch shows up
        // after data has already gone to the descriptor. On a failure text the caller must discard
        // what was written.
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        if (got < 0) {
            failure = errorText(zip_file_get_error(file));
            break;
        }
        if (got == 0) break;
        if (!writeAll(fd, buffer, static_cast<std::size_t>(got))) {
            failure = std::strerror(errno);
            break;
        }
    }
    zip_fclose(file);
    // The descriptor stays the caller's; it is neither closed nor synced here.
    return failure;
}

}  // namespace platformzip
