// The installation's unzip program, which the server starts to restore an
// archive into a folder of its data directory and to read an archive's
// comment:
//
//   unzip server ARCHIVE FIRSTFILE SECONDFILE CONNECTBACK CONNECTIONID PATTERN... NUMBER
//   unzip pre_v8_archive (the same arguments)
//   unzip pre_v8_comment ARCHIVE COMMENTFILE MESSAGEFILE
//
// A restore works in its working directory (the target folder, set by the
// server). The PATTERNs (shell patterns over the members' paths, a folder's
// name taking all below it; "all" alone: every member) choose the members
// restored. FIRSTFILE holds, from the server, the target's name in the data
// directory and the server's own names there ("file NAME", "folder NAME",
// "unreadable NAME" lines); on success the program replaces it with the
// folders it wrote into, one relative path a line ("." for the target). A
// failure is written into SECONDFILE. Progress goes back as "N"/"P".
//
// Nothing is written before every member has been checked: an empty or
// absolute name, a "." or ".." step (a backslash counts as "/"), a byte below
// 32 or 127, a name given twice, a link, device or FIFO member, a
// destination reached through an existing link or naming a file of the
// server, or more bytes or files than the target's file system has room for
// refuse the restore, naming the member. A member named like a file the
// server keeps in every folder (its version file) is skipped. The members
// are extracted, their checksums checked, into a temporary folder inside the
// target and only then renamed into place (same names replaced, others
// kept); a failure or a stop before that leaves the target as it was.
//
// The comment mode writes the first line of the archive comment (at most 999
// characters) into COMMENTFILE, a failure into MESSAGEFILE.
//
// Exit status: 0 on success, 1 on failure, 2 for a bad command line.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/ProtectedPaths.h"
#include "platform/ZipArchive.h"
#include "platform/zip/ServerNotifier.h"

namespace {

constexpr int StatusDone = 0;
constexpr int StatusFailed = 1;
constexpr int StatusUsage = 2;

constexpr std::size_t MaxCommentLine = 999;
constexpr std::size_t MaxServerFile = 1 << 20;
constexpr auto ProgressInterval = std::chrono::milliseconds(200);
const char* const OlderFormRefused = "Archives of the older form are not supported";

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

// A member's name for a message: bytes a log line cannot hold as \xNN.
std::string shown(const std::string& name) {
    std::string text;
    for (unsigned char c : name) {
        if (c < 32 || c == 127 || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

// The member's path with "/" separators and no trailing "/"; empty when the
// name is not a safe relative path.
std::string safePath(const std::string& stored) {
    std::string name = stored;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name.front() == '/') return std::string();
    for (unsigned char c : name) {
        if (c < 32 || c == 127) return std::string();
    }
    std::stringstream steps(name);
    std::string step;
    while (std::getline(steps, step, '/')) {
        if (step.empty() || step == "." || step == "..") return std::string();
    }
    if (name.find("//") != std::string::npos) return std::string();
    return name;
}

struct Planned {
    std::size_t index = 0;
    std::string path;
    bool directory = false;
    uint64_t size = 0;
};

class Restore {
public:
    Restore(const std::string& archive, const std::string& firstFile, const std::string& secondFile, bool olderForm,
            std::vector<std::string> patterns)
        : archive(archive), firstFile(firstFile), secondFile(secondFile), olderForm(olderForm),
          patterns(std::move(patterns)) {}

    ~Restore() { removeWorkFolder(); }

    int run(archiveprograms::ServerNotifier& notifier) {
        this->notifier = &notifier;
        if (std::string failure = notifier.connect(); !failure.empty()) {
            return fail("cannot connect to the server: " + failure);
        }
        if (!readServerNames()) return fail("cannot read the server's names");
        if (std::string failure = reader.open(archive); !failure.empty()) {
            return fail(olderForm ? std::string(OlderFormRefused) : "Cannot read archive: " + failure);
        }
        if (std::string failure = plan(); !failure.empty()) return fail(failure);
        if (std::string failure = checkRoom(); !failure.empty()) return fail(failure);
        if (std::string failure = extractAside(); !failure.empty()) return fail(failure);
        // From here on the restore completes: a stop waits for the end.
        signal(SIGTERM, SIG_IGN);
        if (std::string failure = putInPlace(); !failure.empty()) return fail(failure);
        removeWorkFolder();
        std::string written;
        for (const std::string& folder : foldersWritten) written += folder + "\n";
        if (!archiveprograms::writeServerFile(firstFile, written)) return fail("cannot write the folders restored");
        return StatusDone;
    }

private:
    int fail(const std::string& failure) {
        removeWorkFolder();
        archiveprograms::writeServerFile(secondFile, failure);
        std::fprintf(stderr, "unzip: %s\n", shown(failure).c_str());
        return StatusFailed;
    }

    bool readServerNames() {
        std::string content;
        if (!archiveprograms::readServerFile(firstFile, MaxServerFile, content)) return false;
        std::stringstream lines(content);
        std::string line;
        if (!std::getline(lines, target) || target.empty() || target.front() != '/') return false;
        if (target.size() > 1 && target.back() == '/') target.pop_back();
        while (std::getline(lines, line)) {
            const auto blank = line.find(' ');
            if (blank == std::string::npos) return false;
            const std::string kind = line.substr(0, blank);
            const std::string name = line.substr(blank + 1);
            if (kind == "folder") {
                TolvadProtocol::protectFolder(name);
            } else if (kind == "file" || kind == "unreadable") {
                TolvadProtocol::protectFile(name, kind == "file");
            } else {
                return false;
            }
        }
        return true;
    }

    std::string clientName(const std::string& path) const { return (target == "/" ? "" : target) + "/" + path; }

    bool selected(const std::string& path) const {
        if (patterns.size() == 1 && patterns[0] == "all") return true;
        for (std::string prefix = path;;) {
            for (const std::string& pattern : patterns) {
                if (fnmatch(pattern.c_str(), prefix.c_str(), 0) == 0) return true;
            }
            const auto slash = prefix.rfind('/');
            if (slash == std::string::npos) return false;
            prefix.resize(slash);
        }
    }

    // Refused when a step of the destination is a link, or a step that must
    // be a folder is something else.
    std::string checkDestination(const std::string& path, bool directory) const {
        std::string::size_type from = 0;
        for (;;) {
            const auto slash = path.find('/', from);
            const std::string step = path.substr(0, slash);
            const bool last = slash == std::string::npos;
            struct stat info;
            if (::lstat(step.c_str(), &info) != 0) return std::string();  // nothing there yet
            if (S_ISLNK(info.st_mode)) return "Archive member refused: the destination is a link: " + shown(path);
            if ((!last || directory) && !S_ISDIR(info.st_mode)) {
                return "Archive member refused: the destination is not a folder: " + shown(path);
            }
            if (last) {
                if (!directory && !S_ISREG(info.st_mode)) {
                    return "Archive member refused: the destination is no regular file: " + shown(path);
                }
                return std::string();
            }
            from = slash + 1;
        }
    }

    std::string plan() {
        std::set<std::string> seen;
        const auto& members = reader.members();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const platformzip::ZipMember& member = members[i];
            const std::string path = safePath(member.name);
            if (path.empty()) return "Archive member refused: unsafe name: " + shown(member.name);
            if (member.special) return "Archive member refused: not a file or folder: " + shown(member.name);
            if (!seen.insert(path).second) return "Archive member refused: given twice: " + shown(member.name);
            if (!selected(path)) continue;
            const std::string name = clientName(path);
            if (!member.directory) {
                if (TolvadProtocol::isServerFileName(name)) continue;  // the server's own: kept as it is
                if (TolvadProtocol::checkProtectedPath(name, TolvadProtocol::PathAccess::Change) != nullptr) {
                    return "Archive member refused: a file of the server: " + shown(member.name);
                }
            }
            if (std::string failure = checkDestination(path, member.directory); !failure.empty()) return failure;
            planned.push_back({i, path, member.directory, member.size});
        }
        return std::string();
    }

    std::string checkRoom() const {
        uint64_t bytes = 0;
        uint64_t files = 0;
        for (const Planned& item : planned) {
            bytes += item.size;
            ++files;
        }
        struct statvfs room;
        if (::statvfs(".", &room) != 0) return std::string("cannot read the free space: ") + std::strerror(errno);
        const uint64_t freeBytes = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
        if (bytes > freeBytes) return "Not enough free space for the restore";
        if (room.f_files != 0 && files + 1 > static_cast<uint64_t>(room.f_favail)) {
            return "Not enough free files for the restore";
        }
        return std::string();
    }

    static std::string makeFolders(const std::string& path) {
        std::string::size_type from = 0;
        for (;;) {
            const auto slash = path.find('/', from);
            const std::string step = path.substr(0, slash);
            if (::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) {
                return "cannot make folder " + shown(step) + ": " + std::strerror(errno);
            }
            struct stat info;
            if (::lstat(step.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                return "cannot make folder " + shown(step) + ": not a folder";
            }
            if (slash == std::string::npos) return std::string();
            from = slash + 1;
        }
    }

    static std::string parentOf(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }

    std::string extractAside() {
        char pattern[] = ".unzip-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return std::string("cannot make a work folder: ") + std::strerror(errno);
        workFolder = pattern;
        auto last = std::chrono::steady_clock::now() - ProgressInterval;
        int done = 0;
        for (const Planned& item : planned) {
            if (stopRequested) return "Restore stopped";
            const std::string aside = workFolder + "/" + item.path;
            if (item.directory) {
                if (std::string failure = makeFolders(aside); !failure.empty()) return failure;
                continue;
            }
            const std::string parent = parentOf(aside);
            if (std::string failure = makeFolders(parent); !failure.empty()) return failure;
            const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) return "cannot write " + shown(item.path) + ": " + std::strerror(errno);
            std::string failure = reader.extract(item.index, fd);
            if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
            if (!failure.empty()) return "cannot restore " + shown(item.path) + ": " + failure;
            ++done;
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= ProgressInterval) {
                last = now;
                notifier->progress(done);
            }
        }
        return std::string();
    }

    std::string putInPlace() {
        std::set<std::string> folders;
        for (const Planned& item : planned) {
            if (item.directory) {
                if (std::string failure = makeFolders(item.path); !failure.empty()) return failure;
                folders.insert(item.path);
                continue;
            }
            const std::string parent = parentOf(item.path);
            if (!parent.empty()) {
                if (std::string failure = makeFolders(parent); !failure.empty()) return failure;
            }
            if (::rename((workFolder + "/" + item.path).c_str(), item.path.c_str()) != 0) {
                return "cannot put " + shown(item.path) + " in place: " + std::strerror(errno);
            }
            folders.insert(parent.empty() ? "." : parent);
        }
        foldersWritten.assign(folders.begin(), folders.end());
        return std::string();
    }

    static void removeTree(const std::string& path) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) return;
        if (S_ISDIR(info.st_mode)) {
            if (DIR* folder = ::opendir(path.c_str())) {
                std::vector<std::string> names;
                while (struct dirent* item = ::readdir(folder)) {
                    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
                        names.push_back(item->d_name);
                    }
                }
                ::closedir(folder);
                for (const std::string& name : names) removeTree(path + "/" + name);
            }
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    }

    void removeWorkFolder() {
        if (!workFolder.empty()) removeTree(workFolder);
        workFolder.clear();
    }

    std::string archive;
    std::string firstFile;
    std::string secondFile;
    bool olderForm;
    std::vector<std::string> patterns;
    archiveprograms::ServerNotifier* notifier = nullptr;
    platformzip::ZipReader reader;
    std::string target;
    std::vector<Planned> planned;
    std::string workFolder;
    std::vector<std::string> foldersWritten;
};

int readComment(const std::string& archive, const std::string& commentFile, const std::string& messageFile) {
    platformzip::ZipReader reader;
    std::string failure = reader.open(archive);
    std::string line;
    if (failure.empty()) {
        const std::string comment = reader.comment();
        line = comment.substr(0, comment.find('\n'));
        if (line.size() > MaxCommentLine) line.resize(MaxCommentLine);
    } else {
        failure = "Cannot read archive: " + failure;
    }
    // The comment file is always written, empty when there is no comment.
    const bool written = archiveprograms::writeServerFile(commentFile, line);
    if (!written && failure.empty()) failure = "cannot write the comment file";
    if (!failure.empty()) {
        archiveprograms::writeServerFile(messageFile, failure);
        return StatusFailed;
    }
    return StatusDone;
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pre_v8_comment" && argc == 5) return readComment(argv[2], argv[3], argv[4]);
    if ((mode != "server" && mode != "pre_v8_archive") || argc < 9) {
        std::fprintf(stderr,
                     "usage: unzip server|pre_v8_archive ARCHIVE FIRSTFILE SECONDFILE CONNECTBACK CONNECTIONID "
                     "PATTERN... NUMBER\n       unzip pre_v8_comment ARCHIVE COMMENTFILE MESSAGEFILE\n");
        return StatusUsage;
    }
    archiveprograms::ServerNotifier notifier;
    if (!notifier.parse(argv[5], argv[6])) {
        std::fprintf(stderr, "unzip: connect-back argument or connection id not understood\n");
        return StatusUsage;
    }
    std::vector<std::string> patterns(argv + 7, argv + argc - 1);
    signal(SIGTERM, requestStop);
    Restore restore(argv[2], argv[3], argv[4], mode == "pre_v8_archive", std::move(patterns));
    return restore.run(notifier);
}

}  // namespace

int main(int argc, char** argv) { return archiveprograms::runArchiveProgram("unzip", run, argc, argv); }
