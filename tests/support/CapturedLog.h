#pragma once
// The program log written to a file of a temporary directory for a scope, so
// a test can read the lines it wrote. The log goes back to standard error
// when the scope ends. Header only: it needs the general library, which not
// every test program links.
#include <string>

#include "general/Logger.h"
#include "tests/support/TempDir.h"

namespace testsupport {

class CapturedLog {
public:
    explicit CapturedLog(unsigned level = 1) : path_(dir_.file("program.log")) {
        Debug::Logger::getLogger().reset();
        Debug::Logger::getLogger().start(path_.c_str(), level);
    }
    ~CapturedLog() { Debug::Logger::getLogger().reset(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Everything written so far.
    std::string text() const { return TempDir::read(path_); }
    // How often `line` was written as (the end of) an entry.
    int count(const std::string& line) const {
        const std::string all = text();
        int found = 0;
        for (std::string::size_type at = all.find(line + "\n"); at != std::string::npos;
             at = all.find(line + "\n", at + 1))
            ++found;
        return found;
    }

private:
    TempDir dir_;
    std::string path_;
};

}  // namespace testsupport
