#pragma once
// The real tolvad program (tests/support/TolvadProgram.h) and, for programs
// linked with the server's libraries, the data directory's options and
// claim read and written with the server's own code.
#include <map>
#include <stdexcept>
#include <string>

#include "database/DataDirectory.h"
#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "server/DataDirectoryClaim.h"
#include "server/SettingsFile.h"
#include "tests/support/TolvadProgram.h"

namespace systemtest {

// Writes the server options of a data directory as the server keeps them,
// with the server's own settings-file writer.
inline void writeServerOptions(const std::string& dataDir, const std::map<std::string, std::string>& options) {
    char* saved = db_data_dir;
    db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
    TolvadProtocol::settings = options;
    const char* failure = TolvadProtocol::db_saveSettings();
    TolvadProtocol::settings.clear();
    Str_Delete_Ex(nullptr, db_data_dir);
    db_data_dir = saved;
    if (failure != nullptr) throw std::runtime_error(std::string("settings not written: ") + failure);
}

// The server options stored in a data directory.
inline std::map<std::string, std::string> readServerOptions(const std::string& dataDir) {
    char* saved = db_data_dir;
    db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
    TolvadProtocol::settings.clear();
    TolvadProtocol::db_readSettings();
    std::map<std::string, std::string> options = TolvadProtocol::settings;
    TolvadProtocol::settings.clear();
    Str_Delete_Ex(nullptr, db_data_dir);
    db_data_dir = saved;
    return options;
}

// The machine's host name, as the server names itself in its claim.
inline std::string hostName() {
    char name[1000] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Writes the data-directory claim of a server at host and port, as the
// server writes it.
inline void writeClaim(const std::string& dataDir, const std::string& host, int port) {
    char* saved = db_data_dir;
    db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
    const char* failure = TolvadProtocol::db_exclusive_write(host.c_str(), port);
    Str_Delete_Ex(nullptr, db_data_dir);
    db_data_dir = saved;
    if (failure != nullptr) throw std::runtime_error(std::string("claim not written: ") + failure);
}

}  // namespace systemtest
