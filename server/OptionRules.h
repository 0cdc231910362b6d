#pragma once
// What an option request may store: the bounds of names and values, the
// number of options, and the options only an administrator may set or
// delete. The rules apply to the server options and to each connection's
// own options alike.
//
// - A name is 1 to NameMaxLength bytes with no control byte (below 32, or
//   127): "Invalid option name".
// - A value is at most ValueMaxLength bytes of any kind ("Invalid option
//   value"); the settings file's string escapes carry every byte a packet
//   string can hold.
// - A map holds at most MaxOptions names: a new name beyond it is "Too many
//   options"; changing or deleting an existing one is always possible.
// - The protected options switch security off or on, move the brokers the
//   server talks to, lock clients out, or belong to the server's own
//   requests (the data format, the directory-server filter limits): only an
//   administrator connection (server/AdministratorRights.h) sets or deletes
//   them. Every option reads for all.
#include <cstddef>
#include <map>
#include <string>

namespace TolvadProtocol {

struct OptionLimits {
    static constexpr std::size_t NameMaxLength = 128;
    static constexpr std::size_t ValueMaxLength = 65536;
    static constexpr std::size_t MaxOptions = 1000;
};

// Null, or "Invalid option name".
const char* checkOptionName(const std::string& name);
// Null, or "Invalid option value".
const char* checkOptionValue(const std::string& value);
// Null when `name` is in `options` or there is room for one more; else
// "Too many options".
const char* checkRoomForOption(const std::map<std::string, std::string>& options, const std::string& name);

bool isProtectedOption(const std::string& name);

}  // namespace TolvadProtocol
