#pragma once
// The option requests of class "A": the server options, kept in the
// settings file (server/SettingsFile.h), and the connection's own options
// (Process::options), which last as long as the connection.
//
// | type | request           | success          | ordinary failure (goes on)        |
// |------|-------------------|------------------|-----------------------------------|
// | "E"  | S name, S value   | no arguments     | the rules below, the write's text |
// | "G"  | S name            | S value          | "No such option"                  |
// | "L"  | S name            | no arguments     | the rules below, "No such option" |
// | "X"  | S name            | S value          | "No such option"                  |
// | "Y"  | S name, S value   | no arguments     | the rules below                   |
// | "Z"  | S name            | no arguments     | "No such option"                  |
//
// A setting request stores only a valid name and value and a new name only
// while there is room (server/OptionRules.h); "E" and "L" change a
// protected option only for an administrator connection, every other
// connection getting "Only an administrator can carry out this operation".
// A failed write of the settings file leaves the options as they were.
// Other argument lists answer "protocol argument error" and end the
// connection. No value is written to the log.
namespace TolvadProtocol {

struct dbp_packet;
class Process;

const char* serverSetOption(dbp_packet* packet, Process* connection);           // "E"
const char* serverGetOption(dbp_packet* packet, Process* connection);           // "G"
const char* serverDeleteOption(dbp_packet* packet, Process* connection);        // "L"
const char* serverGetClientOption(dbp_packet* packet, Process* connection);     // "X"
const char* serverSetClientOption(dbp_packet* packet, Process* connection);     // "Y"
const char* serverDeleteClientOption(dbp_packet* packet, Process* connection);  // "Z"

}  // namespace TolvadProtocol
