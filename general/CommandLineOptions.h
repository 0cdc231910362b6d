#pragma once
// The option scanner shared by both programs: a table of option rows, read
// one option per call, with long names matched by any unambiguous prefix.
// Values are kept in the option list (general/OptionList.h) under the key
// ident + long name, upper-cased, where the settings lookup finds them.

// Argument kinds of a row.
enum getOptKind : int {
    OptFlag = 0,    // no value
    OptString = 1,  // listed as "[string]"
    OptBool = 2,    // "[bool]"
    OptInt = 3,     // "[int]"
};

// One option row; a row with code 0 ends a table.
struct getOptTable {
    // Returned when the option is recognised. A code below 128 also selects
    // the option as that one letter (case-sensitive); 256 and above are
    // reached by long name only.
    int code;
    // Matched ignoring case. May be null in a row whose name is filled in at
    // run time; such a row is never matched by name.
    const char* name;
    // getOptKind; kinds 1 to 3 take the next argument as the value, kept as
    // text whatever the kind.
    int kind;
};

// Reads the next option of the command line; the scan position is
// process-wide and only moves forward. Returns the row's code, with *value
// the stored value for kinds 1 to 3 (owned by the option list) and null
// otherwise; -1 when the scan has ended: at the end of the arguments, at the
// first argument that does not begin with "-" or "/" (or is only that byte),
// or when a value option has no argument after it; 0 for an unknown option
// when quiet is set.
//
// "-h" and any prefix of "help" (ignoring case) print the usage text and end
// the process with status 0. An unknown option (quiet not set) and an
// ambiguous prefix write an error line on standard error and end the process
// with status 1. A word equal to a long name chooses that row; otherwise a
// word that begins exactly one long name chooses it.
int getOpt(int argc, char* const argv[], const char* ident, const getOptTable* table, const char** value,
           bool quiet);

// With `skip` set, arguments that do not begin with "-" or "/" are passed
// over instead of ending the scan (the administration client's mode).
void getOptSkipWords(bool skip);

// Writes the list of legal options on standard error and ends the process
// with status 0.
[[noreturn]] void usageOpts(const char* ident, const getOptTable* table);

// Starts the scan again at the first argument. For tests.
void getOptReset();
