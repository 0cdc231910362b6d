// The installation's zip program, which the server starts to archive a
// folder of its data directory:
//
//   zip server ARCHIVE PATTERNS COMMENTFILE CONNECTBACK CONNECTIONID EXCLUDED
//
// It archives its working directory (the folder, set by the server) into
// ARCHIVE. PATTERNS are blank-separated shell patterns over the paths
// relative to the folder ("*": everything); a pattern that names a folder
// takes everything below it. EXCLUDED is an extended regular expression:
// every relative path it matches is left out, a folder with all below it.
// Only folders and regular files are archived; no link is followed, and the
// archive being written is never taken into itself. The comment is the
// content of COMMENTFILE. Progress goes back to the server as "N"/"P" with
// the files done, a failure as "N"/"C" with its text (CONNECTBACK and the
// connection id: platform/zip/ServerNotifier.h).
//
// Exit status: 0 when the archive is in place, 1 on failure, 2 for a bad
// command line.
#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ZipArchive.h"
#include "platform/zip/ServerNotifier.h"

namespace {

constexpr int StatusDone = 0;
constexpr int StatusFailed = 1;
constexpr int StatusUsage = 2;

// Progress packets at most this often; the server relays one a second.
constexpr auto ProgressInterval = std::chrono::milliseconds(200);

struct Entry {
    std::string name;  // relative path
    bool directory = false;
    struct stat info {};
};

class Selection {
public:
    Selection(const std::string& patterns, regex_t* excluded) : excluded(excluded) {
        std::string word;
        for (char c : patterns + " ") {
            if (c == ' ' || c == '\t') {
                if (!word.empty()) included.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
    }

    bool isExcluded(const std::string& name) const { return regexec(excluded, name.c_str(), 0, nullptr, 0) == 0; }

    // The path, or a folder above it, matches an included pattern.
    bool isIncluded(const std::string& name) const {
        for (std::string prefix = name;;) {
            for (const std::string& pattern : included) {
                if (fnmatch(pattern.c_str(), prefix.c_str(), 0) == 0) return true;
            }
            const std::string::size_type slash = prefix.rfind('/');
            if (slash == std::string::npos) return false;
            prefix.resize(slash);
        }
    }

private:
    regex_t* excluded;
    std::vector<std::string> included;
};

// Collects the folders and regular files below `folder` ("" for the working
// directory) that the selection keeps, skipping the archive's own files.
std::string collect(const std::string& folder, const Selection& selection, const std::string& ownOutput,
                    std::vector<Entry>& entries) {
    DIR* directory = ::opendir(folder.empty() ? "." : folder.c_str());
    if (directory == nullptr) return "cannot read folder " + (folder.empty() ? std::string(".") : folder) + ": " +
                                      std::strerror(errno);
    std::vector<std::string> names;
    while (struct dirent* item = ::readdir(directory)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.push_back(item->d_name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    for (const std::string& base : names) {
        Entry entry;
        entry.name = folder.empty() ? base : folder + "/" + base;
        if (::lstat(entry.name.c_str(), &entry.info) != 0) continue;  // gone meanwhile
        if (entry.name == ownOutput || entry.name.rfind(ownOutput + ".", 0) == 0) continue;
        if (selection.isExcluded(entry.name)) continue;
        if (S_ISDIR(entry.info.st_mode)) {
            entry.directory = true;
            if (selection.isIncluded(entry.name)) entries.push_back(entry);
            if (std::string failure = collect(entry.name, selection, ownOutput, entries); !failure.empty()) {
                return failure;
            }
        } else if (S_ISREG(entry.info.st_mode) && selection.isIncluded(entry.name)) {
            entries.push_back(entry);
        }
    }
    return std::string();
}

// The archive's path relative to the working directory when it lies inside
// it, else an empty text.
std::string outputInside(const std::string& archive) {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr) return std::string();
    const std::string::size_type slash = archive.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : archive.substr(0, slash));
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) return std::string();
    const std::string full = std::string(resolved) + "/" + archive.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string top = std::string(here) == "/" ? std::string("/") : std::string(here) + "/";
    return full.rfind(top, 0) == 0 ? full.substr(top.size()) : std::string();
}

int run(int argc, char** argv) {
    if (argc != 8 || std::strcmp(argv[1], "server") != 0) {
        std::fprintf(stderr, "usage: zip server ARCHIVE PATTERNS COMMENTFILE CONNECTBACK CONNECTIONID EXCLUDED\n");
        return StatusUsage;
    }
    archiveprograms::ServerNotifier notifier;
    if (!notifier.parse(argv[5], argv[6])) {
        std::fprintf(stderr, "zip: connect-back argument or connection id not understood\n");
        return StatusUsage;
    }
    const std::string archive = argv[2];
    const std::string patterns = *argv[3] ? argv[3] : "*";
    const std::string commentFile = argv[4];
    const std::string connected = notifier.connect();
    auto fail = [&](const std::string& failure) {
        if (connected.empty()) notifier.failed(failure);
        std::fprintf(stderr, "zip: %s\n", failure.c_str());
        return StatusFailed;
    };
    if (!connected.empty()) return fail("cannot connect to the server: " + connected);

    std::string comment;
    if (!archiveprograms::readServerFile(commentFile, platformzip::MaxCommentLength, comment)) {
        return fail("cannot read the comment file");
    }
    regex_t excluded;
    if (regcomp(&excluded, argv[7], REG_EXTENDED | REG_NOSUB) != 0) return fail("invalid exclusion expression");
    std::vector<Entry> entries;
    const std::string collected = collect("", Selection(patterns, &excluded), outputInside(archive), entries);
    regfree(&excluded);
    if (!collected.empty()) return fail(collected);

    platformzip::ZipWriter writer;
    if (std::string failure = writer.create(archive); !failure.empty()) return fail(failure);
    for (const Entry& entry : entries) {
        const std::string failure =
            entry.directory ? writer.addDirectory(entry.name, entry.info.st_mode)
                            : writer.addFile(entry.name, entry.name, entry.info.st_mode,
                                             static_cast<uint64_t>(entry.info.st_size), entry.info.st_mtime);
        if (!failure.empty()) return fail(failure);
    }
    if (std::string failure = writer.setComment(comment); !failure.empty()) return fail(failure);
    auto last = std::chrono::steady_clock::now() - ProgressInterval;
    const std::string failure = writer.finish([&](int filesDone) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < ProgressInterval) return;
        last = now;
        notifier.progress(filesDone);
    });
    if (!failure.empty()) return fail(failure);
    return StatusDone;
}

}  // namespace

int main(int argc, char** argv) { return archiveprograms::runArchiveProgram("zip", run, argc, argv); }
