#pragma once
// Replacing a file whole. The new content goes to a temporary file beside the
// target ("<target>.tmpXXXXXX", made by mkstemp), which is flushed to disk and
// renamed over the target; then the directory is flushed. A failure or a
// crash at any moment leaves either the old file or the new one, each whole.
// A temporary file left behind by a crash is never read by anyone.
//
// The caller holds whatever lock guards the target for the whole replacement.
#include <cstdio>
#include <string>

class FileReplacement {
public:
    explicit FileReplacement(std::string target);
    // Removes the temporary file unless it was committed.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Makes the temporary file, with the mode of the target when it exists
    // (else the mode a new file gets), and opens it for writing. Null with
    // *stream set (the caller writes and closes it), or the failure text
    // (interned; release with Str_Delete_Ex) with *stream null.
    const char* open(FILE** stream);
    // After the caller closed the stream: flushes the temporary file to disk,
    // renames it over the target and flushes the directory. Null, or the
    // failure text; the target is unchanged unless the rename was done.
    const char* commit();

    const std::string& target() const { return target_; }
    // Empty before open.
    const std::string& temporaryName() const { return temporary_; }

private:
    std::string target_;
    std::string temporary_;
    int syncDescriptor_ = -1;  // a second descriptor of the temporary file
    bool committed_ = false;
};

// The flushes a replacement makes, for writers that order their own steps:
// the file's data to disk, respectively the directory that holds `path`
// (its entries: renames, links and removals in it). Null, or the failure
// text (interned).
const char* flushFileToDisk(const std::string& path);
const char* flushDirectoryOf(const std::string& path);

// A failure injected after the temporary file was flushed and before the
// rename: a non-null result fails the commit with that text (not released).
// Null (the reset for tests) injects nothing.
using ReplacementFault = const char* (*)(const char* temporary, const char* target);
void setReplacementFault(ReplacementFault fault);
