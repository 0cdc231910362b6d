#pragma once
// The file-name conversion of the configuration tree ("P" of packet class
// "F"), a data-format upgrade step: the server lists every name of the tree
// "/conf/" once, the client answers with one new name per listed name, and
// the server renames them all, contents before the folders that hold them.
//
// The state lives for the server run and is shared by every connection:
// `cpNames` (each listed name, in byte order, to its new name) and
// `dirList` (each folder's names, deepest folders first). A listing
// replaces it; a rename request consumes the folder lists, the names stay
// held.
//
// What the server refuses before it renames anything: a new name that is
// not one plain component (empty, ".", "..", holding "/", "\" or a byte
// below 32 or 127: "Invalid path"), a source or target a client may not
// change, and any rename that would replace an entry ("File name conversion
// would overwrite %s": two names of a folder given one new name, or a new
// name that is an entry staying in place). Names that form a cycle are
// renamed through an unused temporary name of their folder.
#include <list>
#include <map>
#include <string>

namespace TolvadProtocol {

class Process;
struct dbp_packet;

// One folder of the listing: its path relative to the data directory
// (beginning and ending with "/") and its names in listing order.
struct DirectoryContents {
    std::string directory;
    std::list<std::string> names;
};

using CodepageNames = std::map<std::string, std::string>;
using DirectoryList = std::list<DirectoryContents>;

// Walks the folder `relativeDirectory` ("/conf/") and everything below it,
// never through a link, appending a record per folder with names (after
// the records of its subfolders) and each name to `names` with an empty
// new name. Names clients may not change are left out. Returns the number
// of names listed (each folder's names counted), or -1 once more than the
// listing bound were found (the structures are then emptied).
int listCodepageNames(CodepageNames& names, DirectoryList& folders, const std::string& relativeDirectory);

// Renames every listed name of `folders` to its new name in `names`,
// consuming the folder lists; progress goes to the connection at most once a
// second. Null, or the first failure (the checks above, or a rename's).
const char* renameFiles(const CodepageNames& names, DirectoryList& folders, Process* process);

// "P" itself (server/FileRequests.h).
const char* serverFileNameConversion(dbp_packet* request, Process* connection);

// Forgets the conversion state and the progress counters; for tests.
void resetNameConversion();

}  // namespace TolvadProtocol
