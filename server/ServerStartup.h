#pragma once
// The life of the server process: start-up from a bare process to the poll
// loop, the loop, and the stop that releases everything in order. `main` of
// tolvad is only a call of tolvadMain.
//
// Start-up, in this order: the program's identity, the time locale "C", the
// catalogue and the signal handlers; the command line; the required settings
// "HOME" and "PORTNUMBER" (a whole number from 1 to 65535) and "RECTIMEOUT";
// the log; the open-file limit raised and the connection limit set to half
// of it; the data directory resolved and its stored options loaded, the
// command line's notification and security-monitor options written over
// them; the data change notifications; the TLS configuration and, in secure
// mode, its environments (every connection must then answer a challenge, as
// also when the stored option "challengeResponse" exists and is not
// "False"); the data format check; the client version bounds of the command
// line stored; the log's header; the administrator password record (and the
// legacy-reset run); the claim on the data directory; the listening socket;
// the lock and file lists, the connection ids, the per-run keys and the
// security monitor (whose answer time-out and first retry gap tests may
// shorten with TOLVA_TEST_MONITOR_ANSWER_SECONDS and
// TOLVA_TEST_MONITOR_RETRY_SECONDS). Then the loop, until a stop is requested.
//
// Stop: the listening socket, every connection, the lock list, the file
// list, the security monitor, the claim, the log.
//
// Exit statuses (report lines name every refusal):
//   0  stopped after the loop; a run that only reset a legacy administrator
//      password; the usage listing of a bad command line
//   1  the stored data format is not supported ("Incompatible database
//      format")
//   2  a required setting is missing or unusable, the data directory is
//      unusable, the listening socket cannot be opened, or a legacy password
//      reset could not be written
//   3  the data directory is claimed by another server
//   9  an exception reached the top ("FATAL EXCEPTION: " and its text, in
//      the log and as a report line)
namespace TolvadProtocol {

// The program's identity.
extern const char* const ServerProgramName;  // "TOLVA_DB_SERVER"
extern const char* const ServerSettingsPrefix;  // "TOLVA"
extern const char* const ServerProductVersion;  // "9.7.2.7"

// Runs the server; the exit status.
int tolvadMain(int argc, char** argv);

}  // namespace TolvadProtocol
