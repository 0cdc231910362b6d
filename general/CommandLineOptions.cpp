// The option scanner and its usage listing.
#include "general/CommandLineOptions.h"

#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/OptionList.h"
#include "general/StringFunctions.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The scan position: the last argument read, and whether the scan has ended.
int argumentIndex = 0;
// Once set, each later getOpt call returns -1 until getOptReset.
bool scanEnded = false;
// A mode rather than a position: true makes getOpt pass over words that are not options.
bool skipWords = false;

int endScan() {
    scanEnded = true;
    return -1;
}

const getOptTable* rowByCode(const getOptTable* table, int code) {
    // The table must end with a row of code 0, since no length is passed along.
    for (const getOptTable* row = table; row->code != 0; ++row)
        if (row->code == code) return row;
    return nullptr;
}

// The row the word names: the row whose name equals it, else the one row
// whose name it begins. A word that begins two or more names and equals none
// ends the process.
const getOptTable* rowByName(const char* ident, const getOptTable* table, const char* word) {
    // The search goes on after two partial matches, because a later row may still equal the word.
    // With names portal, ports and port, the word "port" selects the third row, while "por" is
    // ambiguous.
    const getOptTable* first = nullptr;
    const getOptTable* second = nullptr;
    for (const getOptTable* row = table; row->code != 0; ++row) {
        if (!row->name || !cistrmatch(word, row->name, false)) continue;
        if (cistrmatch(word, row->name, true)) return row;
        if (!first) first = row;
        else if (!second) second = row;
    }
    if (second) {
        std::fprintf(stderr, Error_AmbiguousCommandLineParameter__s_s_s_s_Mess_EN_PRIVATE, ident, word, second->name,
                     first->name);
        std::exit(1);
    }
    return first;
}

// In quiet mode 0 tells the caller to carry on with the next argument; no row can return it, as
// code 0 ends the table.
int unknownOption(const char* ident, const char* word, bool quiet) {
    if (quiet) return 0;
    std::fprintf(stderr, Error_UnknownCommandLineParameter__s_s_Mess_EN_PRIVATE, ident, word);
    std::exit(1);
}

const char* kindText(int kind) {
    switch (kind) {
    case OptString: return String_OptionKindString_Mess_EN_PRIVATE;
    case OptBool: return String_OptionKindBool_Mess_EN_PRIVATE;
    case OptInt: return String_OptionKindInt_Mess_EN_PRIVATE;
    default: return "";
    }
}

// ident followed by the row's name, upper-cased.
std::string optionKey(const char* ident, const char* name) {
    // With ident "srv" and name "port" the key is "SRVPORT".
    std::string key = std::string(ident) + name;
    Str_UpperCase(&key[0]);
    return key;
}

}  // namespace

int getOpt(int argc, char* const argv[], const char* ident, const getOptTable* table, const char** value,
           bool quiet) {
    // Cleared first, so flags, unknown options and the end of the scan leave a null value.
    if (value) *value = nullptr;
    if (!ident) ident = "";
    // The index is raised before each read, so argv[0], the program name, is never taken as an
    // option.
    if (scanEnded || argumentIndex + 1 >= argc) return endScan();
    const char* argument = argv[++argumentIndex];
    while (skipWords && (argument[0] != '-' && argument[0] != '/')) {
        if (argumentIndex + 1 >= argc) return endScan();
        argument = argv[++argumentIndex];
    }
    // A plain word or a lone "-" or "/" ends the scan for good, and it has already been consumed.
    if ((argument[0] != '-' && argument[0] != '/') || argument[1] == '\0') return endScan();

    const char* word = argument + 1;
    const getOptTable* row = nullptr;
    // A single character is looked up by row code, anything longer by name.
    if (word[1] == '\0') {
        if (word[0] == 'h') usageOpts(ident, table);
        row = rowByCode(table, static_cast<unsigned char>(word[0]));
    } else {
        // Checked before the table, so any beginning of "help" from "he" on shows the usage, even
        // if it also begins a row's name.
        if (cistrmatch(word, "help", false)) usageOpts(ident, table);
        row = rowByName(ident, table, word);
    }
    if (!row) return unknownOption(ident, word, quiet);
    // Kinds outside OptString to OptInt are flags: the next argument is left for the next call.
    if (row->kind < OptString || row->kind > OptInt) return row->code;

    // An option that lacks its value ends the scan with -1, without a message.
    if (argumentIndex + 1 >= argc) return endScan();
    // A row whose name was never filled in keeps its value under ident alone.
    const char* stored = storeOption(optionKey(ident, row->name ? row->name : "").c_str(), argv[++argumentIndex]);
    if (value) *value = stored;
    return row->code;
}

void usageOpts(const char* ident, const getOptTable* table) {
    std::fprintf(stderr, Info_LegalCommandLineParameters__s_Mess_EN_PRIVATE, ident ? ident : "");
    for (const getOptTable* row = table; row->code != 0; ++row) {
        std::string name = row->name ? row->name : "";
        if (!name.empty()) Str_LowerCase(&name[0]);
        // Codes from 128 up stand for rows without a letter, which are listed by name only.
        if (row->code < 128)
            std::fprintf(stderr, String_UsageLetterRow__c_s_s_Mess_EN_PRIVATE, row->code, name.c_str(), kindText(row->kind));
        else
            std::fprintf(stderr, String_UsageRow__s_s_Mess_EN_PRIVATE, name.c_str(), kindText(row->kind));
    }
    // Never returns; getOpt relies on this after calling it for help.
    std::exit(0);
}

void getOptSkipWords(bool skip) { skipWords = skip; }

// Leaves skipWords and the options already stored untouched.
void getOptReset() {
    argumentIndex = 0;
    scanEnded = false;
}
