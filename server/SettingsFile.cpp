// The settings file: loading the server options and writing them back.
#include "server/SettingsFile.h"

#include "database/DataDirectory.h"
#include "database/ServerOptions.h"
#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "general/FileOperations.h"
#include "general/InternedStrings.h"
#include "general/NumberText.h"
#include "general/Report.h"
#include "general/Settings.h"
#include "general/StringFunctions.h"
#include "server/ControlFiles.h"
#include "server/LogSetup.h"
#include "server/TolvadMessages.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace TolvadProtocol {

namespace {

const char* const DataDirectorySetting = String_SERVERDATA_Mess_EN_PRIVATE;
const char* const ArchiveSetting = String_TOLVA_ARCHIVE_LOCATION_Mess_EN_PRIVATE;

// The string value and its end token of the element whose keyword was just
// consumed; false when the stream broke off.
bool readElementString(std::string& value) {
    // The caller's string is assigned only once the end token has followed, so a failed read
    // leaves it as it was.
    HeapText text(get_string_no_string_table());
    if (!text || !get_token(T_EndToken)) return false;
    value = text.get();
    return true;
}

// Skips tokens up to an option name, then needs name, value and both end tokens before it stores
// the pair. A gap ends the whole read, not just that option: if the second option has no value,
// only the first enters the map. Nothing clears the map here, so entries the file does not name
// stay.
void readOptions() {
    for (;;) {
        while (!got_eof() && !is_token(T_OptionName)) skip_token();
        // The skipping also stops at end of input, so the token is tested again to tell the two
        // apart.
        if (!is_token(T_OptionName)) return;
        get_token(T_OptionName);
        std::string name;
        std::string value;
        if (!readElementString(name) || !is_token(T_OptionVal)) return;
        get_token(T_OptionVal);
        if (!readElementString(value)) return;
        settings[name] = value;
    }
}

void writeOptions() {
    for (const auto& [name, value] : settings) {
        put_token_string(0, T_OptionName, name.c_str());
        put_token_string(0, T_OptionVal, value.c_str());
        end_line();
    }
}

[[noreturn]] void dataDirectoryFault(const char* format, const char* first, const char* second) {
    Mess_ReportNLS(nullptr, SEV_FATAL, format, __FILE__, __LINE__, first, second);
    std::abort();  // not reached: a fatal report ends the process
}

}  // namespace

// Changes the map first, because db_saveSettings writes out the map itself, and undoes the change
// if that fails. With "a" stored as "1", setting "2" moves "1" into previous, and a failed write
// moves it back.
const char* setOptionValue(const std::string& name, const std::string& value) {
    auto [entry, inserted] = settings.try_emplace(name);
    if (entry->second == value) return nullptr;
    std::string previous = std::move(entry->second);
    entry->second = value;
    const char* failure = db_saveSettings();
    if (failure != nullptr) {
        // The map stays what the file holds.
        if (inserted) {
            // A name added by this call had no earlier value; putting back an empty one would
            // leave an option the file lacks.
            settings.erase(entry);
        } else {
            entry->second = std::move(previous);
        }
    }
    return failure;
}

const char* deleteOptionValue(const std::string& name) {
    auto entry = settings.find(name);
    if (entry == settings.end()) return String_NoSuchOption_Mess_EN_PRIVATE;
    // Kept so that a failed write can put the option back. As name is read again after the erase,
    // it must not refer to the key inside the erased entry.
    std::string previous = std::move(entry->second);
    settings.erase(entry);
    const char* failure = db_saveSettings();
    if (failure != nullptr) settings.emplace(name, std::move(previous));  // the map stays what the file holds
    return failure;
}

const char* db_readSettings() {
    ControlFileLock lock(DB_settings_file);
    if (lock.failure()) return lock.failure();
    if (const char* missing = openControlFile(DB_settings_file)) {
        Str_Delete_Ex(nullptr, missing);  // no file: no options
        return nullptr;
    }
    readOptions();
    return token_close();
}

const char* db_saveSettings() {
    ControlFileLock lock(DB_settings_file);
    if (lock.failure()) return lock.failure();
    return writeControlFile(DB_settings_file, nullptr, nullptr, DB_settings_file, writeOptions);
}

// The order matters: the data directory is settled before the control files and the log location
// are registered, and the settings are loaded last.
void db_initialise(int, char**) {
    InternedString setting(getEnvLiteral(DataDirectorySetting, false));
    if (!setting.get() || !*setting.get())
        dataDirectoryFault(Error_DataDirectoryNotSet__s_Mess_EN_PRIVATE, DataDirectorySetting, nullptr);
    // Given a null buffer, realpath allocates its result with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> resolved(realpath(setting.get(), nullptr), std::free);
    if (!resolved) {
        // The reason comes from realpath through errno, so no call that may change errno can go in
        // between.
        if (errno == ENOENT)
            dataDirectoryFault(Error_DataDirectoryMissing__s_s_Mess_EN_PRIVATE, setting.get(), DataDirectorySetting);
        dataDirectoryFault(Error_DataDirectoryNotSet__s_Mess_EN_PRIVATE, DataDirectorySetting, nullptr);
    }
    if (!is_unix_directory(resolved.get()))
        dataDirectoryFault(Error_DataDirectoryNotDirectory__s_s_Mess_EN_PRIVATE, resolved.get(), DataDirectorySetting);

    Str_Delete_Ex(nullptr, db_data_dir);
    db_data_dir = Str_Save_Ex(nullptr, resolved.get());
    if (!db_archive_data_dir) db_archive_data_dir = getEnvLiteral(ArchiveSetting, false);
    protectControlFiles();
    protectLogLocation();
    db_readSettings();
}

int toInt(const std::string& name, int defaultValue) {
    std::string value;
    int number = 0;
    if (!getOptionValue(name, value) || !strtoint(value.c_str(), &number)) return defaultValue;
    return number;
}

bool isTrue(const std::string& name) {
    std::string value;
    // The comparison is exact, case included: "True" and "1" both give false.
    return getOptionValue(name, value) && value == "true";
}

}  // namespace TolvadProtocol
