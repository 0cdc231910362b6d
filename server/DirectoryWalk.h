#pragma once
// Folders of the data directory read without following symbolic links: the
// folder is reached component by component from the data directory, each
// opened with O_NOFOLLOW, and every entry is examined with lstat semantics.
// A link is an entry with its own size, never a folder, never entered, so
// a listing or a walk never reaches outside the data directory.
#include <dirent.h>
#include <sys/stat.h>

#include <string>

namespace TolvadProtocol {

class DirectoryReader {
public:
    // Opens the folder of the client name (normalised, "/" for the data
    // directory itself, as db_client_path gives it). Not open when a
    // component is missing, no folder, or a link.
    explicit DirectoryReader(const std::string& clientName);
    // Opens the entry `name` of an open folder, under the same rule.
    DirectoryReader(const DirectoryReader& parent, const std::string& name);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    bool isOpen() const { return directory != nullptr; }

    // The next entry in directory order ("." and ".." included): its name.
    // False at the end.
    bool next(std::string& name);

    // The status of the entry `name` of this folder, links not followed;
    // false when it cannot be read.
    bool status(const std::string& name, struct stat& info) const;

private:
    void adopt(int descriptor);

    DIR* directory = nullptr;
};

}  // namespace TolvadProtocol
