#pragma once
// The checks on paths that clients send.
//
// validatePath is the basic test of a path text. db_client_path is the one
// way a path from a request becomes the name the server uses: every handler
// passes each client path through it and uses the name it gives for the lock,
// the open-file entry, the security check and the file on disk alike, so no
// spelling of a path reaches a sibling or parent of the data directory and
// every operation on a file sees the same name. It is for client paths only:
// relational command texts, query opens, the server's opens of its own
// control files and the lock names of lock packets do not pass through it.
#include <cstddef>
#include <string>

namespace TolvadProtocol {

// True when the path is acceptable: it holds no byte from 1 to 31 and no 127
// (bytes from 128 up are accepted), and with its backslashes read as "/" it
// is not exactly "..", and contains neither "/.." nor "../" anywhere.
bool validatePath(std::string path);

// What a request does with a path. The protection of the server's own files
// in the data directory keys on it.
enum class PathAccess {
    Read,    // opens for reading, listings, existence tests
    Change,  // writes, appends, creations, renames, copies to, deletions
    // A change of an item's tree-lock file by the tree-lock request, the one
    // request that may write "treedatalock.dt"; a change for every other name.
    TreeLock,
};

// The access of an open or stream with the mode text: Read for "r" and "rb",
// Change for every other mode (writing, appending, deleting, or unknown).
PathAccess accessForMode(const char* mode);

// The longest full path (data directory and name) accepted, in bytes.
constexpr std::size_t MaxFullPathLength = 4095;

struct ClientPath {
    // The normalised name: only "/" separators, beginning with "/", with no
    // empty or "." components and no trailing "/"; the data directory itself
    // is "/".
    std::string name;
    // db_data_dir followed by the name ("/" alone adds nothing).
    std::string fullPath;
};

// The component rules of the server's names for client paths, which
// db_client_path applies and the security monitor's classification of names
// shares: backslashes become "/", empty and "." components are dropped, and
// the name begins with "/" ("/" alone when no component is left). Nothing is
// refused here (".." stays as it is).
std::string normaliseClientName(const std::string& path);

// Turns the path of a request into the server's name for it: backslashes
// become "/", the path must begin with "/", empty and "." components are
// removed, the name must pass validatePath, and the full path may not be
// longer than MaxFullPathLength. Null and `out` filled, or "Invalid path"
// (also for a null path and while no data directory is set) with `out`
// unchanged. A name of the server's own files that the access may not reach
// is refused with the text of checkProtectedPath (database/ProtectedPaths.h).
const char* db_client_path(const char* requestPath, PathAccess access, ClientPath& out);

}  // namespace TolvadProtocol
