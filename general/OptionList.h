#pragma once
// The process-wide option list: every option value the command-line scanner
// read, under the key prefix + long name, upper-cased. The settings lookup
// reads it first. Keys are ordered by byte comparison; the list owns one
// reference to each interned key and value. It is made on first use.

// The stored value of the key (owned by the list), or null.
const char* findOption(const char* key);
// Stores the value under the key, replacing (and releasing) an earlier one,
// so the last occurrence wins. Returns the stored value, owned by the list.
const char* storeOption(const char* key, const char* value);

// Writes every option as "key:value\n" on standard error, in key order. The
// value of an option whose key contains "psswd" or "password" (ignoring
// case) is written as "********".
void printEnv();

// Releases every key and value and the list itself; the next use makes a new
// empty list. Also the reset for tests.
void endOpts();
