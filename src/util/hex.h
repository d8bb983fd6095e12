// Hexadecimal text of bytes, the form in which keys, digests and identifiers are written.
// Pure functions; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Lower-case hexadecimal digits, two per byte.
std::string toHex(std::string_view bytes);
std::string toHex(const unsigned char* data, std::size_t size);

// The bytes of an even number of hexadecimal digits (either case); empty for anything else.
std::optional<std::string> fromHex(std::string_view hex);

}  // namespace util
