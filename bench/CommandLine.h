#pragma once
// How the programs of bench/ read their command lines: options come as
// "--name value" pairs (a last name without a value is passed over), numbers
// as decimal text, lists as numbers between commas, and the tolvad a load
// client starts is the one next to the program unless another is named.
// Header only: each program of bench/ is one source.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// "1,50,1000" as numbers.
inline std::vector<int> parseList(const char* text) {
    std::vector<int> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) values.push_back(std::atoi(item.c_str()));
    return values;
}

// The value of the last "--name value" pair that names `name`, else
// `fallback`; pairs of other names are passed over.
inline int integerOption(int argc, char** argv, const char* name, int fallback) {
    int value = fallback;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], name) == 0) value = std::atoi(argv[i + 1]);
    }
    return value;
}

// The options of a load client that starts its own tolvad.
struct LoadOptions {
    std::string tolvad;       // --tolvad PATH
    std::vector<int> counts;  // the list option: how many clients each round
    int seconds = 5;          // --seconds S, per measurement
};

// The tolvad next to the program `argv0` names ("./tolvad" when it names no
// folder).
inline std::string tolvadNextTo(const std::string& argv0) {
    const std::size_t slash = argv0.rfind('/');
    return (slash == std::string::npos ? std::string(".") : argv0.substr(0, slash)) + "/tolvad";
}

// Reads "--tolvad", `countsName` and "--seconds" into `options`, which holds
// the defaults; false, with the name printed, at a name that is none of them.
inline bool readLoadOptions(int argc, char** argv, const char* countsName, LoadOptions& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--tolvad") options.tolvad = argv[i + 1];
        else if (name == countsName) options.counts = parseList(argv[i + 1]);
        else if (name == "--seconds") options.seconds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

}  // namespace bench
