#pragma once
// The message catalogue scheme. Every text the programs show, log, return or
// throw is a catalogue entry compiled into the program: for an entry with key
// K there are two process-wide constant pointers, K_Mess_EN_PRIVATE (the
// English text, usable directly as a printf format or exception template) and
// K_G11NID (the key itself, the message id).
//
// Entries are grouped into message sets, one list file per set
// (general/generalmess.def, generic/genericmess.def, database/databasemess.def,
// server/tolvadmess.def, ...), each line TOLVA_MESSAGE(Key, "text"), kept in
// byte order of the keys. Each set has a header that declares its entries and
// one source that defines them; the pointers are unique, so a text can be
// recognised by identity as well as by content.

#define TOLVA_DECLARE_MESSAGE(key, text)        \
    extern const char* const key##_Mess_EN_PRIVATE; \
    extern const char* const key##_G11NID;

#define TOLVA_DEFINE_MESSAGE(key, text)                \
    extern const char* const key##_Mess_EN_PRIVATE;    \
    extern const char* const key##_G11NID;             \
    const char* const key##_Mess_EN_PRIVATE = text;    \
    const char* const key##_G11NID = #key;
