#pragma once
// The version of one database directory, kept in the directory's version file.
// So far only the keywords of that file are declared here.

class ItemVersion {
public:
    // Keywords of the version file's two elements.
    static const char* const T_ServerTimeStamp;  // "ServerTimeStamp"
    static const char* const T_Sequence;         // "Sequence"
};
