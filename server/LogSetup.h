#pragma once
// Starting, restarting and stopping the program log of the server, the
// optional log4cxx XML configuration beside it, and the header lines at the
// top of every log the server starts.
namespace TolvadProtocol {

// A given `file` becomes the remembered log name. A level other than 0
// starts the log (general/Logger.h) on `file`, else on the remembered name
// when there is one, else on none, and writes the header lines; level 0
// stops writing entries. Then "Logging at level %d" is written. With a
// `configuration` file, log4cxx is configured from it and watches it for
// changes: forwarding to log4cxx is on when that succeeded, and a failure
// gives the warning "Incorrect XML configuration file for logging"; without
// one, forwarding is off. The fourth argument has no effect. Returns null.
const char* serv_setLoggingLevel(const char* file, int level, const char* configuration, int ignored = 0);

// Writes, at LogMinimal: "TOLVAD %sv%s.%d (%s)" (product version, build
// number and build date), "TOLVAHOME=%s" or "TOLVAHOME is not set!", the
// client version bounds the command line gave, and "formatVersionString=%s"
// with the stored option "dataFormatVersion" when it is set.
void serv_ensureStandardHeaderLogged();

// Start-up's log: the setting "logfile" (the command line's first) names the
// file and the level stays as given, 0 meaning no log; without it, the log
// goes to a new dated file in the folder "logfiles" of the data directory
// ("SERVERDATA", made when missing) and a level of 0 becomes LogMinimal. The
// level is the setting "loglevel" when it is a whole number, the
// configuration the setting "logxconfig".
void startServerLog();

// When the log's file or folder lies inside the data directory, clients may
// not change it (database/ProtectedPaths.h). Needs the resolved data
// directory.
void protectLogLocation();

// Forgets the remembered log name and location. For tests.
void resetLogSetup();

}  // namespace TolvadProtocol
