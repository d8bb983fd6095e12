// Message authentication for what our own processes hand to each other through files: a
// code (HMAC-SHA-512-256, libsodium's crypto_auth) under a key that only those processes
// know. Any thread may call. When libsodium cannot be started, std::runtime_error is raised.
#pragma once

#include <string>
#include <string_view>

namespace util {

inline constexpr std::size_t macKeyBytes = 32;

// 64 lower-case hexadecimal digits: the code of `message` under `key` (macKeyBytes bytes).
std::string authenticationCode(std::string_view key, std::string_view message);
// Whether `code` is that code, compared in constant time; false for a key of another size.
bool authentic(std::string_view key, std::string_view message, std::string_view code);

}  // namespace util
