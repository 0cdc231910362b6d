#pragma once
// Where the TLS toolkit's cryptographic library keeps its loadable modules:
// the directory of OpenSSL's provider modules ("legacy" among them). The
// cryptographic service initialises its library with this directory.

// Writes the directory, ending in a zero byte, into `buffer` (`size` bytes)
// and returns its length. The directory is the one named by the environment
// variable OPENSSL_MODULES when that is set and not empty (as OpenSSL itself
// honours it), else the one OpenSSL was built with. Returns 0 when no
// directory is known and -1 when `buffer` is null or too small; a failed call
// leaves an empty text in any buffer that can hold one.
int trzzuxs_path(char* buffer, int size);
