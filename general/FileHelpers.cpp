// Whole-file and naming helpers.
#include "general/FileHelpers.h"

#include "general/AccessModes.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"
#include "general/StringFunctions.h"
#include "general/UserFileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Copies the stream into text, which holds size bytes and a terminator,
// turning CR LF into LF and dropping a final CR. False on a read failure or
// when the stream holds more or fewer than size bytes.
bool readNormalisingLineEnds(FILE* file, char* text, size_t size) {
    // The text gains at most one byte for each byte read, so written never passes read and the
    // buffer of size bytes is enough.
    size_t read = 0;
    size_t written = 0;
    bool heldReturn = false;
    for (int byte; (byte = sys_unix_fgetc(file)) != EOF;) {
        if (++read > size) return false;
        // A CR is held back until the next byte shows whether it belongs to a CR LF pair. For CR
        // CR LF the first CR is written when the second arrives, and the second is dropped at the
        // LF, leaving CR LF. A CR still held at the end of the file is not written.
        if (heldReturn && byte != '\n') text[written++] = '\r';
        heldReturn = byte == '\r';
        if (!heldReturn) text[written++] = static_cast<char>(byte);
    }
    // EOF stands for both the end and an error, so the stream's error flag decides; the count
    // catches a file that became shorter.
    if (std::ferror(file) || read != size) return false;
    text[written] = '\0';
    return true;
}

// Six characters as mktemp chooses them.
void fillRandomCharacters(char* place, std::mt19937_64& random) {
    static const char characters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Both bounds are inclusive: the array has 63 bytes with its terminator, so 61 is the index of
    // the last character.
    std::uniform_int_distribution<size_t> pick(0, sizeof characters - 2);
    for (int i = 0; i < 6; ++i) place[i] = characters[pick(random)];
}

// As many names as mktemp tries before it gives up.
constexpr long kNameAttempts = 62L * 62L * 62L;

}  // namespace

char* read_file(const char* path, unsigned checkType) {
    FILE* opened = nullptr;
    if (const char* failure = sys_unix_open_file(path, SRead, &opened, checkType)) {
        // Callers learn of a failure only through the null result, so the text is released here.
        Str_Delete_Ex(nullptr, failure);
        return nullptr;
    }
    FileStream file(opened);
    struct stat info;
    // The size is asked of the open stream, not the path, so it belongs to the very file being
    // read even if the path is replaced meanwhile.
    if (fstat(fileno(file.get()), &info) != 0 || info.st_size < 0) return nullptr;
    const size_t size = static_cast<size_t>(info.st_size);
    HeapText text(static_cast<char*>(std::malloc(size + 1)));
    if (!text) return nullptr;
    // An empty file skips the reading step, so its terminator has to be set here.
    text.get()[0] = '\0';
    if (size > 0 && !readNormalisingLineEnds(file.get(), text.get(), size)) return nullptr;
    return text.release();
}

bool write_file(const char* path, const char* text, unsigned) {
    if (!path) return false;
    const std::string normalised = normalisedPath(path);
    // O_TRUNC empties an existing file at once; if the write then fails, the old content is
    // already gone.
    int fd = sys_unix_open_mode(normalised.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0777);
    if (fd < 0) return false;
    const size_t length = text ? std::strlen(text) : 0;
    bool written = length == 0 || sys_unix_write(fd, text, length) == static_cast<ssize_t>(length);
    // A separate statement, so the descriptor is closed after a failed write too; a failing close
    // counts because some write errors are reported only there.
    bool closed = sys_unix_close(fd) == 0;
    return written && closed;
}

char* TempFileName(const char* directory, const char* prefix, unsigned useDefaultDirectory) {
    std::string name;
    if (useDefaultDirectory == 0 && directory && *directory) {
        name = directory;
        // "/var/" and "/var" both become "/var/", and "/" stays "/", since the slash is put back
        // on the next line.
        if (name.back() == '/') name.pop_back();
        name += '/';
    } else {
        name = "/tmp/";
    }
    name += prefix && *prefix ? prefix : String_TOLVA_Mess_EN_PRIVATE;
    const size_t randomStart = name.size();
    name += "XXXXXX";
    // The terminator needs a byte as well, so the longest name accepted has 4095 characters.
    if (name.size() >= static_cast<size_t>(TempFileNameRoom)) return Str_NullStr;

    std::mt19937_64 random(std::random_device{}());
    for (long attempt = 0; attempt < kNameAttempts; ++attempt) {
        fillRandomCharacters(&name[randomStart], random);
        struct stat info;
        // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
        if (lstat(name.c_str(), &info) == 0) continue;
        // An error such as a forbidden directory would not change with other random characters, so
        // the search stops.
        if (errno != ENOENT) break;
        return Str_Save_Ex(nullptr, name.c_str());
    }
    return Str_NullStr;
}

const char* TempFileNameSafe(const char* directory, const char* prefix, char* out, unsigned useDefaultDirectory) {
    InternedString name(TempFileName(directory, prefix, useDefaultDirectory));
    if (!out || Str_Null(name.get())) return String_No_Temp_File_Mess_EN_PRIVATE;
    // The copy fits because TempFileName refuses names that would need more than TempFileNameRoom
    // bytes.
    std::strcpy(out, name.get());
    return nullptr;
}

const char* TempFileNameShort(const char* directory, const char* prefix, char* out, unsigned useDefaultDirectory) {
    return TempFileNameSafe(directory, prefix, out, useDefaultDirectory);
}

int WriteUTF8Header(FILE* file) {
    static const unsigned char byteOrderMark[] = {0xEF, 0xBB, 0xBF};
    if (!file) return 0;
    // With an item size of 1 the item count is also the byte count; less than 3 means a short
    // write.
    return static_cast<int>(sys_unix_fwrite(byteOrderMark, 1, sizeof byteOrderMark, file));
}

// U+1F600 is the pair D83D DE00, which gives 1 and then 2.
int isUTF16Surrogate(wchar_t c) {
    if (c >= 0xD800 && c <= 0xDBFF) return 1;
    if (c >= 0xDC00 && c <= 0xDFFF) return 2;
    return 0;
}

bool readFile(const char*, void*&, unsigned long&) { return false; }
