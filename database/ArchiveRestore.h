#pragma once
// Archive and restore of folders of the data directory through the
// installation's own zip and unzip programs, "etc/zip" and "etc/unzip" below
// the setting "HOME" (platform/zip/). The server never reads or writes an
// archive itself: it starts the program as a child process for the waiting
// connection, the child connects back as a client of its own and reports
// progress and failure with notification packets, and the child's end
// completes the connection's reply.
//
// Children run from argument vectors, never through a shell: a blank, tab
// or quote in a value is data. The connect-back argument carries the
// challenge answer; the log shows it masked. Each child works in its own
// working directory (the folder archived, or the restore's target); the
// server's never changes.
//
// Paths given here have passed db_client_path (database/PathCheck.h); this
// layer refuses any that runs through a symbolic link below the data
// directory. No archive carries a file a client may not read: every such
// registered name (database/ProtectedPaths.h) joins the exclusion. A restore
// hands the unzip program the target's name and the registered names, so
// that it refuses members that would write a file of the server and skips
// those named like a file the server keeps in every folder; at the child's
// end the server raises the version of every folder the restore wrote into
// and marks the indexes under the target for re-reading.
//
// Results are null on success, else a failure text: a catalogue text or an
// interned text (release with Str_Delete_Ex, which leaves catalogue texts
// alone).
#include <cstdint>
#include <string>
#include <vector>

#include "database/PathCheck.h"

namespace TolvadProtocol {

class Process;

// A child the archive layer asks the server to start.
struct ArchiveChild {
    std::vector<std::string> arguments;  // the program first
    // The argument that carries the challenge answer, and what the log
    // shows in its place; npos when none does.
    std::size_t secretIndex = static_cast<std::size_t>(-1);
    std::string secretShown;
    std::string workingDirectory;
    // Handed back to archiveChildEnded.
    std::string firstFile;
    std::string secondFile;
    std::string archivePath;  // zip only
    std::string target;       // unzip only: the target's client name
    bool exitedWithZero = false;  // at its end: the child exited with 0
};

// What this layer needs of the server, registered at start-up (tests
// register their own).
class ArchiveHooks {
public:
    virtual ~ArchiveHooks() = default;
    // Starts the child for the waiting connection; its end calls
    // archiveChildEnded with the child's files. Null, or the start failure.
    virtual const char* startArchiveChild(Process* process, const ArchiveChild& child) = 0;
    // The installation directory (the setting "HOME").
    virtual std::string installationDirectory() = 0;
    // The server's port.
    virtual int serverPort() = 0;
    // Connections must answer the challenge (secure mode).
    virtual bool challengeOn() = 0;
    // The names of the server's TLS key ring, its stash and its certificate
    // label.
    virtual void keyRingNames(std::string& keyRing, std::string& stash, std::string& label) = 0;
    // The text quoted as one word for a POSIX shell.
    virtual std::string quoteForShell(const std::string& text) = 0;
};
// Not owned; null removes them. Without hooks every start is refused with
// "database error".
void setArchiveHooks(ArchiveHooks* hooks);

// The default excluded patterns of the archive requests.
extern const char* const DefaultExcludedPatterns;  // "lock.dtc *.lck"

// Every occurrence of `from` in `text` replaced by `to`, in one pass.
std::string replaceStr(const std::string& text, const std::string& from, const std::string& to);

// The blank-separated excluded name patterns as one extended regular
// expression over relative paths: a word with "/*.*" takes everything below
// that folder; a word without "/" matches the name at the top or at the end
// of any path; any other word matches the whole path. "." is literal, "*"
// any text, "?" one character. An empty text gives "^$".
std::string db_excluded_expression(const std::string& excluded);

// The connect-back argument: the port alone with the challenge off; with it
// on "0" for the older archive form, else the key ring, stash and label
// names in upper-case hexadecimal, the per-run answer and the port, joined
// by commas. `shown` gets the same with the answer masked. False when the
// text would be longer than 999 characters.
bool FormatCpioPortNoAndSslArgs(std::string& text, std::string& shown, bool olderForm);

// Starts the zip child that archives `directory` into the file `archive`:
// included patterns (empty: everything), excluded patterns (converted with
// db_excluded_expression; the client's unreadable names are added), the
// comment. A comment longer than 65,535 bytes is refused ("Archive comment
// too long") before anything starts.
const char* db_archive_files(const ClientPath& archive, const ClientPath& directory, const std::string& included,
                             const std::string& excluded, const std::string& comment, Process* process);
const char* db_do_archive(const ClientPath& archive, const ClientPath& directory, const std::string& included,
                          const std::string& excluded, const std::string& comment, Process* process);

// Starts the unzip child that restores `archive` into `directory` (made with
// its parents when missing): the included patterns (empty: every member),
// the request's number (its low 32 bits, signed), the older archive form.
// A missing archive name gives "null file name", a missing directory "null
// directory name".
const char* db_restore_files(const ClientPath* archive, const ClientPath* directory, const std::string& included,
                             int64_t number, Process* process, bool olderForm);
const char* db_do_restore(const ClientPath* archive, const ClientPath* directory, int64_t number, Process* process,
                          bool olderForm);

// The end of an archive child, given the files of its start: `size` gets
// the archive's length (zip; 0 for unzip). The failure is the text the child
// left in its second file, or "Archive was not created" for a zip that
// exited with 0 without an archive (any other end is the caller's failure); after a restore that succeeded, the versions of the
// folders written are raised. The indexes under a restore's target are
// marked for re-reading, and both temporary files are removed, in every
// case.
const char* unix_zip_process(const ArchiveChild& child, int64_t& size);

// The first line (at most 999 characters) of the archive's comment, read by
// a short run of "etc/unzip" in its comment mode through the shell (every
// value quoted for it), bounded to 2 seconds. With `skip` nothing runs and
// the result is null. A failure is reported only when no comment came back.
const char* db_get_comment(const std::string& archive, std::string& comment, bool skip);

// Null when no component of the name below the data directory is a
// symbolic link (the last one may be missing), else "Invalid path".
const char* db_no_link_below_data_dir(const ClientPath& path);

}  // namespace TolvadProtocol
