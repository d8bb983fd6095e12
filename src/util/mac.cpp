/*
 * Computes a message's code under a key with libsodium, and checks a given code by computing it
 * afresh; a key of the wrong size yields an empty code, which matches nothing.
 */
#include "util/mac.h"

#include <sodium.h>

#include <stdexcept>

#include "util/hex.h"

namespace util {
namespace {

void start() {
  // Initialised once, even when several threads arrive together; a failure is remembered and
  // thrown on every call.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

std::string authenticationCode(std::string_view key, std::string_view message) {
  static_assert(crypto_auth_KEYBYTES == macKeyBytes);
  start();
  if (key.size() != macKeyBytes) return {};
  unsigned char code[crypto_auth_BYTES];
  crypto_auth(code, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              reinterpret_cast<const unsigned char*>(key.data()));
  return toHex(std::string(reinterpret_cast<const char*>(code), sizeof code));
}

bool authentic(std::string_view key, std::string_view message, std::string_view code) {
  const std::string expected = authenticationCode(key, message);
  // sodium_memcmp reads expected.size() bytes from both sides, so the lengths must agree first.
  if (expected.empty() || code.size() != expected.size()) return false;
  return sodium_memcmp(expected.data(), code.data(), expected.size()) == 0;
}

}  // namespace util
