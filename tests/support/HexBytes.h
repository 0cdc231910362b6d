#pragma once
// Bytes written as hexadecimal digits, for tests that compare with published
// vectors.
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;

// Two digits per byte, either case; a trailing odd digit is ignored.
Bytes fromHex(const std::string& hex);
// Upper-case digits, high half first.
std::string toHex(const unsigned char* bytes, std::size_t n);
std::string toHex(const Bytes& bytes);

}  // namespace testsupport
