// The server's log set-up and its header lines.
#include "server/LogSetup.h"

#include "database/DataDirectory.h"
#include "database/ProtectedPaths.h"
#include "database/ServerOptions.h"
#include "general/FileOperations.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/NumberText.h"
#include "general/ProductBuild.h"
#include "general/Report.h"
#include "general/RuntimeInfo.h"
#include "general/Settings.h"
#include "general/UserFileOperations.h"
#include "server/ServerDefaults.h"
#include "server/StartupValues.h"
#include "server/TolvadMessages.h"

#include <log4cxx/xml/domconfigurator.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace TolvadProtocol {

namespace {

constexpr const char* LogFolder = "logfiles";

// Last log name given to serv_setLoggingLevel, a file or, from startServerLog, a folder. Later
// calls without a name start on it, and protectLogLocation derives the protected path from it.
std::string rememberedFile;

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

// Exceptions from log4cxx end here as false, so a bad configuration costs only a warning and not
// the start of the server.
bool configureLog4cxx(const char* configuration) {
    try {
        return log4cxx::xml::DOMConfigurator::configureAndWatch(std::string(configuration)) ==
               log4cxx::spi::ConfigurationStatus::Configured;
    } catch (...) {
        return false;
    }
}

// An unset setting and an empty one both come back as empty text, so callers test with empty().
std::string settingText(const char* name) {
    InternedString value(getEnvLiteral(name, false));
    return value.get() ? value.get() : "";
}

// Absolute path with symbolic links followed, or empty when realpath fails, for instance because
// the path does not exist. Given a null buffer, realpath allocates the result with malloc, hence
// the release with free.
std::string resolved(const std::string& path) {
    std::unique_ptr<char, void (*)(void*)> full(realpath(path.c_str(), nullptr), std::free);
    return full ? full.get() : "";
}

}  // namespace

const char* serv_setLoggingLevel(const char* file, int level, const char* configuration, int) {
    // Kept even at level 0, so that a later call with a level but no file starts the log there.
    if (file) rememberedFile = file;
    Debug::Logger& log = programLog();
    if (level != 0) {
        const char* name = rememberedFile.empty() ? nullptr : rememberedFile.c_str();
        Str_Delete_Ex(nullptr, log.start(name, static_cast<unsigned>(level)));
        serv_ensureStandardHeaderLogged();
    } else {
        log.setLevel(0);
    }
    // The level is read back from the logger, so the line shows what is in force there, not just
    // what was asked for.
    log.writeLn(Debug::Logger::LogMinimal, Info_LoggingAtLevel__d_Mess_EN_PRIVATE, log.getLevel());

    bool configured = configuration && configureLog4cxx(configuration);
    Debug::Logger::loggerXConfigured = configured;
    if (configuration && !configured)
        Mess_ReportNLS(nullptr, SEV_WARNING, "%s", __FILE__, __LINE__, Error_IncorrectLogConfiguration_Mess_EN_PRIVATE);
    return nullptr;
}

void serv_ensureStandardHeaderLogged() {
    Debug::Logger& log = programLog();
    const runtime_info& runtime = Singleton<runtime_info>::instance();
    log.writeLn(Debug::Logger::LogMinimal, Info_StandardHeader__s_s_d_s_Mess_EN_PRIVATE, "",
                runtime.getTolvaVersion().c_str(), TolvaBuildNumber, runtime.getTolvaBuildDate().c_str());
    if (!reqhome || !*reqhome)
        log.writeLn(Debug::Logger::LogMinimal, "%s", Info_TolvaHomeNotSet_Mess_EN_PRIVATE);
    else
        log.writeLn(Debug::Logger::LogMinimal, Info_TolvaHome__s_Mess_EN_PRIVATE, reqhome);
    if (!minProtocolVersion.empty())
        log.writeLn(Debug::Logger::LogMinimal, Info_MinClientVersion__s_Mess_EN_PRIVATE, minProtocolVersion.c_str());
    if (!maxProtocolVersion.empty())
        log.writeLn(Debug::Logger::LogMinimal, Info_MaxClientVersion__s_Mess_EN_PRIVATE, maxProtocolVersion.c_str());
    std::string format;
    if (getOptionValue("dataFormatVersion", format) && !format.empty())
        log.writeLn(Debug::Logger::LogMinimal, Info_FormatVersionString__s_Mess_EN_PRIVATE, format.c_str());
}

void startServerLog() {
    std::string file = settingText("logfile");
    std::string configuration = settingText("logxconfig");
    int level = 0;
    std::string levelText = settingText("loglevel");
    // A text that is no number counts as 0: with "logfile" set that means no log, without it the
    // level is raised to LogMinimal below.
    if (!strtoint(levelText.c_str(), &level)) level = 0;
    const char* config = configuration.empty() ? nullptr : configuration.c_str();

    if (!file.empty()) {
        serv_setLoggingLevel(file.c_str(), level, config);
        return;
    }
    // When the data directory cannot be resolved, the folder stays empty and a null name is passed
    // on, instead of a path that would begin at the file system's root.
    std::string dataDirectory = resolved(settingText(String_SERVERDATA_Mess_EN_PRIVATE));
    std::string folder = dataDirectory.empty() ? std::string() : dataDirectory + "/" + LogFolder;
    // The folder has to be there before serv_setLoggingLevel starts the log in it.
    if (!folder.empty() && !is_unix_directory(folder.c_str()))
        Str_Delete_Ex(nullptr, sys_unix_create_directory(folder.c_str()));
    if (level == 0) level = static_cast<int>(Debug::Logger::LogMinimal);
    serv_setLoggingLevel(folder.empty() ? nullptr : folder.c_str(), level, config);
}

void protectLogLocation() {
    if (rememberedFile.empty() || !db_data_dir) return;
    // The location must already exist, since an unresolvable one gives empty text and nothing is
    // protected; so the log has to be started first.
    std::string location = resolved(rememberedFile);
    // The closing slash keeps a sibling from matching: with the data directory /srv/data,
    // /srv/database/x is not inside.
    std::string inside = std::string(db_data_dir) + "/";
    if (location.compare(0, inside.size(), inside) != 0) return;
    // Starts at that slash, giving a path relative to the data directory: /srv/data/logfiles
    // becomes /logfiles, as the prefix has 10 characters and the cut is at 9.
    std::string name = location.substr(inside.size() - 1);
    if (is_unix_directory(location.c_str()))
        protectFolder(name);
    else
        protectFile(name, true);
}

// Only the name is cleared; a running log and the log4cxx forwarding flag stay as they are.
void resetLogSetup() { rememberedFile.clear(); }

}  // namespace TolvadProtocol
