// Random bytes and hexadecimal identifiers drawn from the system's random device.
// Every call builds its own generator: nothing is shared, so any thread may call.
// A failing random device raises the standard library's exception.
#pragma once

#include <cstdint>
#include <string>

namespace util {

std::uint8_t randomByte();

// 2 * byteCount lower-case hexadecimal digits.
std::string generateHex(unsigned int byteCount);

// 32 lower-case hexadecimal digits.
std::string createHexId();

}  // namespace util
