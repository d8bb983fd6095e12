// Random bytes and hexadecimal identifiers from libsodium's generator (the kernel's random
// source). Any thread may call. When libsodium cannot be started, std::runtime_error is raised.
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
