#pragma once
// A fresh directory under the system's temporary folder, removed with all it
// holds when the object ends.
#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes `content` to path() + "/" + name, creating parent folders.
    std::string write(const std::string& name, const std::string& content) const;
    // The whole content of a file; throws when it cannot be read.
    static std::string read(const std::string& fullPath);

private:
    std::string path_;
};

}  // namespace testsupport
