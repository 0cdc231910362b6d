#pragma once
// The server's own files in the data directory, which clients may not change
// through file requests. The server writes them under an operating-system
// lock, whole, through a temporary file and a rename; a client's write would
// bypass that lock and be lost at the server's next write of the file (the
// option requests change options safely). Some of them clients may not read
// either.
//
// The relational store's folder "/v6data/relData" and everything below it is
// protected in every data directory: no client may read or change it. A
// client's write would corrupt the store, and the server's own open and
// close of a file in it would drop the locks the store holds on its file.
//
// The server registers the other names at start-up (this layer does not know
// them); db_client_path (database/PathCheck.h) asks checkProtectedPath for
// every client path with its access kind. Names are in the normalised form
// db_client_path gives ("/server_settings.dtc").
//
// Beside the registered names, one rule of this layer goes by the last
// component of a name alone: the version file a folder keeps
// (database/ItemVersion.h), "version9.ver", and its temporary files (names
// beginning "version9.ver."), in every folder. Clients may read them but
// not write, rename, delete or copy to them; unlike a protected file, they
// leave the folder free: deleting, renaming, copying and listing a folder
// that holds one stay allowed and take the version file along.
//
// Two more rules of the same kind keep the lock files of this layer whole
// (database/TreeLocks.h): an item's tree-lock file "treedatalock.dt" and its
// copies ("c", "n", "b") in every folder may be read, and changed only by
// the tree-lock request (PathAccess::TreeLock); the lock-removal counter
// "/v6data/lockcount.dt" and its copies may be read and never changed.
#include "database/PathCheck.h"

#include <string>
#include <vector>

namespace TolvadProtocol {

// Protects the file `name` and every name that begins with `name` followed by
// "." (its temporary and backup files): no change, and no read unless
// `readable`.
void protectFile(const std::string& name, bool readable);
// Protects the folder `name` and everything below it against change; reading
// stays allowed.
void protectFolder(const std::string& name);

// Null when a client may have the access to the name; else the refusal
// "Access to a file of the server itself is not allowed". A change of a
// folder that holds a protected name (the data directory "/" among them) is
// refused as well, so that no folder operation reaches one.
const char* checkProtectedPath(const std::string& name, PathAccess access);

// "/v6data/relData".
std::string relationalStoreFolder();

// Null when a client may read the name and everything below it (a folder
// copy reads them all); else the refusal, for a name that is, or holds, a
// file clients may not read.
const char* checkProtectedTreeRead(const std::string& name);
// True for a name the rules by name alone protect (the version file and its
// temporaries, the tree-lock file and its copies, the lock-removal counter
// and its copies), which a restore never writes: it skips such a member and
// leaves the server's file as it is.
bool isServerFileName(const std::string& name);

// The registered names, so that a program the server starts can apply the
// same protection: each name with whether it is a folder and whether it may
// be read.
struct ProtectedName {
    std::string name;
    bool folder = false;
    bool readable = true;
};
std::vector<ProtectedName> protectedNames();

// Forgets every registered name; the version file's rule and the relational
// store's folder stay. For tests.
void resetProtectedPaths();

}  // namespace TolvadProtocol
