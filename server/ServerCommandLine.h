#pragma once
// The command line of tolvad: one fixed option table, read once at start-up.
// Most value options only become settings: the settings lookup
// (general/Settings.h) finds a command-line value before the environment, so
// start-up reads them again by name. The others set process-wide values
// (server/ServerDefaults.h, general/SimpleGlobals.h) or prepare an action.
namespace TolvadProtocol {

// Reads every option of the command line (argv[0] is the program). An error
// of the command line (an unknown option, an invalid version bound, "delay"
// without "debug" as the first argument, "inactiveClientPoll" without a
// whole number, the second option of an enable/disable pair) gives the
// report "Error in command line parameters." and the usage listing, which
// ends the process with status 0; an ambiguous option prefix ends it with
// status 1; "-h" lists the usage (status 0).
//
// A new administrator password ("morvelpsswd") is taken from the option,
// else from the setting of that name in the environment ("TOLVAmorvelpsswd",
// then "morvelpsswd"); its hash and seed are held for the legacy reset
// (server/AdminPassword.h). It is never logged or echoed.
void ProcessCommandLine(int argc, char** argv);

// Writes the TLS values under the heading "Global security values:" at
// LogMinimal: secureModeCertLabel, secureModeFilePath, secureModeMcsEnabled
// (never set by the server: always empty) and secureModeReceiveTimeout, an
// unset value as empty.
void logGlobalSecurityValues();

}  // namespace TolvadProtocol
