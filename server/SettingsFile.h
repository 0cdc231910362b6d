#pragma once
// The server options (database/ServerOptions.h) and the settings file that
// keeps them: "server_settings.dtc" in the data directory, a token stream
// with the name word "server_settings" holding one line per option in name
// order,
//   <OptionName <name> > <OptionVal <value> >
// with the string escapes of the format. The map is loaded once at start-up
// and written back whole, at once, whenever an option changes; every read
// and write holds the lock of "server_settings.lck" (server/ControlFiles.h).
//
// Results that are texts are null on success, else a catalogue text or the
// failure text of the layer below.
#include <string>

namespace TolvadProtocol {

// The only ways an option changes while the server runs.
//
// Inserts `name` with an empty value when absent; then, when the stored
// value differs from `value`, stores `value` and writes the file. Setting a
// value that is already stored writes nothing and gives null (so an absent
// name set to an empty text is added without a write). A failed write gives
// the failure and puts the map back as it was, so map and file never part.
const char* setOptionValue(const std::string& name, const std::string& value);
// Removes `name` and writes the file; "No such option" (nothing changed)
// when it is absent. A failed write gives the failure and keeps the option.
const char* deleteOptionValue(const std::string& name);

// Loads the file into the map, a later line for a name winning. A missing
// file is an empty option set. A file that breaks off keeps the options read
// before; a token error is returned, the options read before it kept.
const char* db_readSettings();
// Writes the whole map to the file.
const char* db_saveSettings();

// Resolves the setting "SERVERDATA" into the data directory (db_data_dir,
// absolute, links resolved), takes the setting "TOLVA_ARCHIVE_LOCATION" as
// the archive directory when the command line gave none, registers the
// server's own files in it with the client-path check (protectControlFiles,
// protectLogLocation) and loads the settings file. An unset, missing or unusable directory is a fatal report
// (exit status 2). Both arguments are ignored.
void db_initialise(int argc, char** argv);

// The stored option read as a whole number; `defaultValue` when absent or
// not a whole number.
int toInt(const std::string& name, int defaultValue);
// True only when the stored option is exactly "true".
bool isTrue(const std::string& name);

}  // namespace TolvadProtocol
