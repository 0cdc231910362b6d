// Archive and restore through the installation's zip and unzip programs.
#include "database/ArchiveRestore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "database/ConnectionHooks.h"
#include "database/DataDirectory.h"
#include "database/DatabaseMessages.h"
#include "database/Handshake.h"
#include "database/IndexFiles.h"
#include "database/ItemVersion.h"
#include "database/ProtectedPaths.h"
#include "general/Assertions.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/PathNames.h"
#include "general/StringFunctions.h"

namespace TolvadProtocol {

// Runs the installation's zip and unzip programs to archive a folder, restore one or read an
// archive's comment. db_archive_files and db_restore_files refuse paths that pass through links,
// write temporary files, fill an ArchiveChild with the argument list and hand it to the registered
// hooks. unix_zip_process takes an ArchiveChild whose run has ended, turns what the child left
// into a size and an error text, and deletes the temporary files. db_get_comment stands apart: it
// forks the program itself and waits for it within a time limit. setArchiveHooks has to come
// before all of these, as they share the one hooks pointer.
const char* const DefaultExcludedPatterns = "lock.dtc *.lck";

namespace {

// Null until setArchiveHooks is called. The functions below read it through registered(), which
// reports a null.
ArchiveHooks* hooks = nullptr;

// The longest connect-back argument and the longest text a child leaves.
constexpr std::size_t MaxConnectBackLength = 999;
// Text beyond this size is left unread and causes no error.
constexpr std::size_t MaxChildText = 65536;
// Counted in bytes: a comment of 65535 passes in db_archive_files, one of 65536 is refused before
// any file is made.
constexpr std::size_t MaxCommentLength = 65535;
// Bounds what db_get_comment hands back, which is the first line only.
constexpr std::size_t MaxCommentLine = 999;
// The comment read waits at most this long for the unzip program.
constexpr auto CommentReadLimit = std::chrono::seconds(2);

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

// The assertion is followed by a plain return of the null pointer, so callers test the result as
// well and fail with an error of their own.
ArchiveHooks* registered() {
    if (hooks == nullptr) zek_assert_fn("no archive hooks are registered", __FILE__, __LINE__);
    return hooks;
}

// A temporary file of the server, made with mode 0600; its name, or empty.
std::string newTemporaryFile(const std::string& content = std::string()) {
    const char* folder = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over for /tmp, since the name is also given to children that
    // have another working directory. mkostemp overwrites the six X in place, hence the writable
    // string.
    std::string name = std::string(folder != nullptr && *folder == '/' ? folder : "/tmp") + "/tolva-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::string();
    const char* bytes = content.data();
    std::size_t left = content.size();
    // write may take fewer bytes than asked, so the rest is offered again, and an interrupted call
    // is repeated. Any other failure deletes the file, so the caller gets a complete file or an
    // empty name.
    while (left > 0) {
        const ssize_t put = ::write(fd, bytes, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ::close(fd);
            ::unlink(name.c_str());
            return std::string();
        }
        bytes += put;
        left -= static_cast<std::size_t>(put);
    }
    ::close(fd);
    return name;
}

// The content of a temporary file (at most `limit` bytes), read without
// following a link.
std::string readTemporaryFile(const std::string& name, std::size_t limit) {
    std::string content;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A file that can't be opened reads as empty, the same as a file without content.
    if (fd < 0) return content;
    char buffer[4096];
    // The limit is tested before each read, so the last read can pass it by up to a buffer. With a
    // limit of 1000 one read may bring 4096 bytes, which the resize below cuts to 1000.
    while (content.size() < limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (content.size() > limit) content.resize(limit);
    return content;
}

// Accepts an empty name, so error paths can pass both names without asking which of the files was
// made.
void removeTemporaryFile(const std::string& name) {
    if (!name.empty()) ::unlink(name.c_str());
}

// The folder's name relative to `folder` ("/a" in "/": "a"), or empty when
// the name is not below it.
std::string relativeTo(const std::string& name, const std::string& folder) {
    // The root needs its own case because it already ends in the slash that the test below looks
    // for after the folder's name.
    if (folder == "/") return name.size() > 1 ? name.substr(1) : std::string();
    // The character after the prefix must be a slash: "/ab/c" is not below "/a", while "/a/c"
    // gives "c". The folder itself gives an empty result.
    if (name.size() > folder.size() + 1 && name.compare(0, folder.size(), folder) == 0 && name[folder.size()] == '/') {
        return name.substr(folder.size() + 1);
    }
    return std::string();
}

// Puts a backslash before each character with a meaning in regular expressions, so that a name
// matches only itself: "a.dt" becomes "a\.dt".
std::string regexLiteral(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// The exclusion of the names below the archived folder that a client may
// not read, each with its temporary and backup files; empty when none.
std::string unreadableNamesExpression(const ClientPath& directory) {
    std::string expression;
    for (const ProtectedName& entry : protectedNames()) {
        if (entry.readable) continue;
        const std::string relative = relativeTo(entry.name, directory.name);
        if (relative.empty()) continue;
        if (!expression.empty()) expression += '|';
        // For the folder "/a" and the entry "/a/k.dt" this adds "^k\.dt($|[./])". That matches
        // "k.dt", "k.dt.bak" and "k.dt/x", but not "k.dtx".
        expression += "^" + regexLiteral(relative) + "($|[./])";
    }
    return expression;
}

// The first file of a restore: the target's name, then the registered names.
std::string restoreNames(const ClientPath& directory) {
    std::string text = directory.name + "\n";
    for (const ProtectedName& entry : protectedNames()) {
        // The folder flag is tested first, so an entry that is a folder gets the word "folder"
        // whatever its readable flag says.
        text += entry.folder ? "folder " : entry.readable ? "file " : "unreadable ";
        text += entry.name + "\n";
    }
    return text;
}

// Takes over the temporary files of the child. If the start fails they are deleted here, as no run
// will end and lead to unix_zip_process; after a good start they must stay for the child. Callers
// therefore don't delete them after this call.
const char* startChild(Process* process, const ArchiveChild& child) {
    ArchiveHooks* current = registered();
    if (current == nullptr) return String_Database_Error_Mess_EN_PRIVATE;
    const char* failure = current->startArchiveChild(process, child);
    if (failure != nullptr) {
        removeTemporaryFile(child.firstFile);
        removeTemporaryFile(child.secondFile);
    }
    return failure;
}

// The connect-back argument into the child's arguments, as a secret.
bool addConnectBack(ArchiveChild& child, bool olderForm) {
    std::string text;
    std::string shown;
    if (!FormatCpioPortNoAndSslArgs(text, shown, olderForm)) return false;
    // The index is taken before the push, so it is the position of the argument added below.
    // secretShown is the form of that argument without the handshake.
    child.secretIndex = child.arguments.size();
    child.secretShown = shown;
    child.arguments.push_back(text);
    return true;
}

// Hex digits keep commas inside a name from being read as the separators of the connect-back
// argument. The unsigned char matters for bytes from 0x80 up, which could otherwise give a
// negative index; 0xE9 becomes "E9".
std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Raises the version of each folder a restore wrote into: the child's
// list, relative to the target, one a line.
void raiseVersions(const std::string& target, const std::string& list) {
    std::string::size_type from = 0;
    while (from < list.size()) {
        auto end = list.find('\n', from);
        // The last line counts even without a newline at its end.
        if (end == std::string::npos) end = list.size();
        const std::string relative = list.substr(from, end - from);
        from = end + 1;
        if (relative.empty()) continue;
        // The line "." means the target itself. A target of "/" adds nothing before the slash, so
        // "sub" gives "/sub" and not "//sub"; below "/proj" it gives "/proj/sub".
        const std::string requested = relative == "." ? target : (target == "/" ? "" : target) + "/" + relative;
        ClientPath folder;
        // The names come from the child's file, so each goes through the same path check as a
        // client's name. A refused one is skipped and the remaining folders are still raised.
        if (db_client_path(requested.c_str(), PathAccess::Read, folder) != nullptr) continue;
        ItemVersion version(folder.name.c_str());
        ++version;
        if (const char* failure = version.save()) {
            programLog().writeLn(Debug::Logger::LogAlways, Log_Failed_To_Save_ItemVersion__s_Mess_EN_PRIVATE,
                                 failure);
            // Only a text held in the string table is released; a constant message has no count
            // there. The log line above uses the text, so the release comes after it.
            if (StrTab_Count(failure) > 0) Str_Delete_Ex(nullptr, failure);
        }
    }
}

}  // namespace

// Only the pointer is kept, so the hooks object must outlive every archive and restore. Null takes
// the registration away.
void setArchiveHooks(ArchiveHooks* newHooks) { hooks = newHooks; }

// The search goes on in the source text behind each match, so inserted text is never searched
// again: "aaa" with "aa" replaced by "a" gives "aa". An empty search text would match at every
// position without moving forward, so it returns the text unchanged.
std::string replaceStr(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string result;
    std::string::size_type at = 0;
    for (;;) {
        const auto found = text.find(from, at);
        if (found == std::string::npos) break;
        result.append(text, at, found - at);
        result += to;
        at = found + from.size();
    }
    result.append(text, at, std::string::npos);
    return result;
}

// Turns patterns separated by blanks into one regular expression of alternatives. "lock.dtc *.lck"
// becomes "^lock\.dtc$|/lock\.dtc$|^.*\.lck$|/.*\.lck$". Without patterns the result is "^$",
// which matches no file name; the result is never empty, so db_archive_files can append "|" and
// more alternatives.
std::string db_excluded_expression(const std::string& excluded) {
    if (excluded.empty()) return "^$";
    std::string expression;
    std::string::size_type from = 0;
    bool first = true;
    for (;;) {
        const auto blank = excluded.find(' ', from);
        std::string word = excluded.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
        slasher(word);
        const bool below = word.find("/*.*") != std::string::npos;
        if (below) word = replaceStr(word, "/*.*", "");
        std::string converted;
        // Each character is converted once, in a single pass, so the dot that comes from "*" or
        // "?" is not escaped as a dot of the pattern would be.
        for (char c : word) {
            converted += c == '.' ? std::string("\\.") : c == '*' ? std::string(".*") : c == '?' ? std::string(".")
                                                                                                  : std::string(1, c);
        }
        std::string wrapped;
        if (below) {
            wrapped = "^" + converted;
        } else if (word.find('/') == std::string::npos) {
            // A pattern without a slash applies in every folder: the first alternative matches at
            // the top, the second after any slash.
            wrapped = "^" + converted + "$|/" + converted + "$";
        } else {
            wrapped = "^" + converted + "$";
        }
        if (!first) expression += '|';
        expression += wrapped;
        first = false;
        if (blank == std::string::npos) break;
        from = blank + 1;
    }
    return expression;
}

// Builds the argument with which the child connects back. With the challenge off it is the port
// alone, such as "5000"; the older form with the challenge on is "0"; otherwise it is three names
// in hex, the handshake and the port, separated by commas. `shown` has "*" in place of the
// handshake and is the form to display. Returns false without hooks or when the text is longer
// than 999 bytes.
bool FormatCpioPortNoAndSslArgs(std::string& text, std::string& shown, bool olderForm) {
    ArchiveHooks* current = registered();
    if (current == nullptr) return false;
    const std::string port = std::to_string(current->serverPort());
    if (!current->challengeOn()) {
        text = shown = port;
    } else if (olderForm) {
        text = shown = "0";
    } else {
        std::string keyRing;
        std::string stash;
        std::string label;
        current->keyRingNames(keyRing, stash, label);
        const std::string names = hexOf(keyRing) + "," + hexOf(stash) + "," + hexOf(label) + ",";
        text = names + FixedChallengeResponse::calculatedHandshake + "," + port;
        shown = names + "*," + port;
    }
    return text.size() <= MaxConnectBackLength;
}

// Tests each step of the path with lstat, which looks at a link itself where stat would follow it.
// For "/a/b" it looks at "a" and then "a/b" below the data directory. The data directory itself is
// not tested, and the walk ends well at the first missing step, since nothing can exist below it.
const char* db_no_link_below_data_dir(const ClientPath& path) {
    if (db_data_dir == nullptr) return String_Invalid_path_Mess_EN_PRIVATE;
    std::string walked = db_data_dir;
    std::string::size_type from = 1;
    while (from < path.name.size()) {
        auto slash = path.name.find('/', from);
        if (slash == std::string::npos) slash = path.name.size();
        walked += "/" + path.name.substr(from, slash - from);
        from = slash + 1;
        struct stat info;
        if (::lstat(walked.c_str(), &info) != 0) return nullptr;  // nothing there yet
        if (S_ISLNK(info.st_mode)) return String_Invalid_path_Mess_EN_PRIVATE;
    }
    return nullptr;
}

// Null means that the child was started, not that the archive is complete; the outcome comes from
// unix_zip_process. An existing archive is deleted only after the checks and preparations have
// succeeded, so an earlier refusal leaves it in place.
const char* db_archive_files(const ClientPath& archive, const ClientPath& directory, const std::string& included,
                             const std::string& excluded, const std::string& comment, Process* process) {
    if (comment.size() > MaxCommentLength) return String_Archive_Comment_Too_Long_Mess_EN_PRIVATE;
    if (const char* refusal = db_no_link_below_data_dir(directory)) return refusal;
    if (const char* refusal = db_no_link_below_data_dir(archive)) return refusal;
    ArchiveHooks* current = registered();
    if (current == nullptr) return String_Database_Error_Mess_EN_PRIVATE;

    std::string expression = db_excluded_expression(excluded);
    const std::string unreadable = unreadableNamesExpression(directory);
    // The unreadable names are added to whatever the client excludes, so the client's own patterns
    // can't bring them back into the archive.
    if (!unreadable.empty()) expression += "|" + unreadable;

    ArchiveChild child;
    child.firstFile = newTemporaryFile(comment);
    if (child.firstFile.empty()) return String_Cannot_Create_Comment_File_Mess_EN_PRIVATE;
    child.archivePath = archive.fullPath;
    child.workingDirectory = directory.fullPath;
    // The program takes its arguments by position: mode, archive, included pattern, comment file,
    // then the connect-back argument, connection id and exclusion expression added below. The
    // included patterns stay one argument here, while a restore splits them into words.
    child.arguments = {current->installationDirectory() + "/etc/zip", "server", archive.fullPath,
                       included.empty() ? std::string("*") : included, child.firstFile};
    if (!addConnectBack(child, false)) {
        removeTemporaryFile(child.firstFile);
        return String_Database_Error_Mess_EN_PRIVATE;
    }
    // -1 stands for a call without a process.
    child.arguments.push_back(std::to_string(process != nullptr ? connectionHooks().connectionId(*process) : -1));
    child.arguments.push_back(expression);
    // An archive left from before is replaced.
    ::unlink(archive.fullPath.c_str());
    return startChild(process, child);
}

const char* db_do_archive(const ClientPath& archive, const ClientPath& directory, const std::string& included,
                          const std::string& excluded, const std::string& comment, Process* process) {
    return db_archive_files(archive, directory, included, excluded, comment, process);
}

// Null means that the child was started; files are still being written then. Patterns are
// separated by blanks or tabs, and none at all means everything. A missing target folder is
// created first and stays even if a later step fails.
const char* db_restore_files(const ClientPath* archive, const ClientPath* directory, const std::string& included,
                             int64_t number, Process* process, bool olderForm) {
    if (archive == nullptr || archive->name.empty()) return String_Null_Filename_Mess_EN_PRIVATE;
    if (directory == nullptr || directory->name.empty()) return String_Null_Directory_Name_Mess_EN_PRIVATE;
    if (const char* refusal = db_no_link_below_data_dir(*archive)) return refusal;
    if (const char* refusal = db_no_link_below_data_dir(*directory)) return refusal;
    ArchiveHooks* current = registered();
    if (current == nullptr) return String_Database_Error_Mess_EN_PRIVATE;
    struct stat info;
    if (::lstat(directory->fullPath.c_str(), &info) != 0) {
        // Made with its parents; none of them is a link (checked above).
        std::string made = db_data_dir;
        std::string::size_type from = 1;
        while (from < directory->name.size()) {
            auto slash = directory->name.find('/', from);
            if (slash == std::string::npos) slash = directory->name.size();
            made += "/" + directory->name.substr(from, slash - from);
            from = slash + 1;
            // EEXIST is the usual answer for the parents that are already there. For "/a/b" the
            // calls make "a" and then "a/b" below the data directory.
            if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
                // The message names the folder as the client knows it, without the place of the
                // data directory.
                return Str_Spr("%s: %s", std::strerror(errno), directory->name.c_str());
            }
        }
    } else if (!S_ISDIR(info.st_mode)) {
        return String_Invalid_path_Mess_EN_PRIVATE;
    }

    ArchiveChild child;
    // This file serves both ways: it carries the protected names to the child, and after the run
    // unix_zip_process reads the list of written folders from it. The second file starts empty
    // because any text found in it afterwards is taken as an error.
    child.firstFile = newTemporaryFile(restoreNames(*directory));
    child.secondFile = newTemporaryFile();
    // A target that is not empty marks the run as a restore for unix_zip_process. archivePath
    // stays unset, so no archive size is measured.
    child.target = directory->name;
    child.workingDirectory = directory->fullPath;
    if (child.firstFile.empty() || child.secondFile.empty()) {
        removeTemporaryFile(child.firstFile);
        removeTemporaryFile(child.secondFile);
        return String_Cannot_Create_Temporary_File_Mess_EN_PRIVATE;
    }
    child.arguments = {current->installationDirectory() + "/etc/unzip", olderForm ? "pre_v8_archive" : "server",
                       archive->fullPath, child.firstFile, child.secondFile};
    if (!addConnectBack(child, olderForm)) {
        removeTemporaryFile(child.firstFile);
        removeTemporaryFile(child.secondFile);
        return String_Database_Error_Mess_EN_PRIVATE;
    }
    child.arguments.push_back(std::to_string(process != nullptr ? connectionHooks().connectionId(*process) : -1));
    // The patterns are words of their own.
    bool anyPattern = false;
    std::string::size_type from = 0;
    // Splits at single blanks and drops the empty words between them. In "a  b" the word "a" ends
    // at 1, the step from 2 finds a blank at once and adds nothing, and "b" runs from 3 to the
    // end; from is then 5, past the size of 4, and the loop stops.
    while (from <= included.size()) {
        auto blank = included.find_first_of(" \t", from);
        if (blank == std::string::npos) blank = included.size();
        if (blank > from) {
            child.arguments.push_back(included.substr(from, blank - from));
            anyPattern = true;
        }
        from = blank + 1;
    }
    if (!anyPattern) child.arguments.push_back("all");
    // Only the low 32 bits are passed on, read as a signed number: 4294967295 is written as "-1".
    child.arguments.push_back(std::to_string(static_cast<int32_t>(static_cast<uint32_t>(number & 0xffffffffu))));
    const char* failure = startChild(process, child);
    if (failure != nullptr) return failure;
    // The child changes the folder after this point, so unix_zip_process marks the index again
    // when the run has ended.
    db_index_set_dirty(directory->fullPath.c_str());
    return nullptr;
}

// The empty pattern list makes db_restore_files pass "all".
const char* db_do_restore(const ClientPath* archive, const ClientPath* directory, int64_t number, Process* process,
                          bool olderForm) {
    if (archive == nullptr || archive->name.empty()) return String_Null_Filename_Mess_EN_PRIVATE;
    if (directory == nullptr || directory->name.empty()) return String_Null_Directory_Name_Mess_EN_PRIVATE;
    return db_restore_files(archive, directory, std::string(), number, process, olderForm);
}

// Call it once per child, after its end, since it deletes both temporary files. size is the
// archive's length in bytes, -1 when the archive is missing, and 0 for a restore.
const char* unix_zip_process(const ArchiveChild& child, int64_t& size) {
    size = 0;
    const char* failure = nullptr;
    if (!child.archivePath.empty()) {
        struct stat info;
        if (::stat(child.archivePath.c_str(), &info) == 0) {
            size = static_cast<int64_t>(info.st_size);
        } else {
            size = -1;
        }
    }
    const std::string text = child.secondFile.empty() ? std::string() : readTemporaryFile(child.secondFile, MaxChildText);
    // A message from the child wins over everything else, even after an exit with zero. It is
    // saved as a string of its own because `text` ends with this function.
    if (!text.empty()) {
        failure = Str_Save_Ex(nullptr, text.c_str());
    } else if (!child.archivePath.empty() && size < 0 && child.exitedWithZero) {
        failure = String_Archive_Not_Created_Mess_EN_PRIVATE;
    }
    if (!child.target.empty()) {
        // Versions go up only after a run without any error. The list has to be read before the
        // files are removed below.
        if (failure == nullptr && child.exitedWithZero) raiseVersions(child.target, readTemporaryFile(child.firstFile, MaxChildText));
        ClientPath target;
        if (db_client_path(child.target.c_str(), PathAccess::Read, target) == nullptr) {
            // The index is marked even after a failed restore, which may have written some of its
            // files.
            db_index_set_dirty(target.fullPath.c_str());
        }
    }
    removeTemporaryFile(child.firstFile);
    removeTemporaryFile(child.secondFile);
    return failure;
}

// Blocks the caller for about two seconds at most. With skip set it succeeds at once and leaves
// comment untouched; comment is also unchanged on every failure before its assignment near the
// end.
const char* db_get_comment(const std::string& archive, std::string& comment, bool skip) {
    if (skip) return nullptr;
    ArchiveHooks* current = registered();
    if (current == nullptr) return String_Database_Error_Mess_EN_PRIVATE;
    const std::string commentFile = newTemporaryFile();
    const std::string messageFile = newTemporaryFile();
    if (commentFile.empty() || messageFile.empty() || archive.empty()) {
        removeTemporaryFile(commentFile);
        removeTemporaryFile(messageFile);
        return String_Cannot_Create_Temporary_File_Mess_EN_PRIVATE;
    }
    // Each path is quoted because a shell splits this line. It is built before the fork, so the
    // child only has to set its group and start the program, without allocating memory in a copy
    // of a process that may have other threads.
    const std::string line = current->quoteForShell(current->installationDirectory() + "/etc/unzip") +
                             " pre_v8_comment " + current->quoteForShell(archive) + " " +
                             current->quoteForShell(commentFile) + " " + current->quoteForShell(messageFile);
    // The shell and the program run in a process group of their own, so
    // that the bound stops both.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool finished = false;
    // Both sides set the process group, so it exists whichever of them runs first; the kill of
    // -pid below depends on it.
    if (pid > 0) {
        ::setpgid(pid, pid);
        // The steady clock keeps the limit right when the system time is changed.
        const auto end = std::chrono::steady_clock::now() + CommentReadLimit;
        int status = 0;
        for (;;) {
            // WNOHANG returns 0 while the program still runs, and the loop then sleeps 5 ms, which
            // makes up to about 400 looks within the limit.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                finished = done == pid;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(-pid, SIGKILL);
                // After the kill the shell is waited for without a limit, so that no zombie
                // remains.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    struct stat info;
    // The file was created empty above, so it is missing here only if it was removed during the
    // run. This must be asked before the cleanup below.
    const bool commentMade = ::lstat(commentFile.c_str(), &info) == 0;
    std::string text = readTemporaryFile(commentFile, MaxCommentLine + 1);
    // Without a newline find gives npos and the whole text stays; "first\nsecond" becomes "first".
    text = text.substr(0, text.find('\n'));
    if (text.size() > MaxCommentLine) text.resize(MaxCommentLine);
    const std::string message = readTemporaryFile(messageFile, MaxChildText);
    removeTemporaryFile(commentFile);
    removeTemporaryFile(messageFile);
    // The outcome is judged only after both files are gone, so no return from here on leaves one
    // behind. finished is also false when the fork or the wait failed.
    if (!finished) return String_Comment_Read_Timed_Out_Mess_EN_PRIVATE;
    if (!commentMade) return String_Cannot_Open_Comment_File_Mess_EN_PRIVATE;
    comment = text;
    // A message together with a comment is not reported.
    if (comment.empty() && !message.empty()) return Str_Save_Ex(nullptr, message.c_str());
    return nullptr;
}

}  // namespace TolvadProtocol
