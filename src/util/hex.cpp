/*
 * Converts between bytes and hexadecimal text with libsodium's codecs.
 */
#include "util/hex.h"

#include <sodium.h>

namespace util {

std::string toHex(const unsigned char* data, std::size_t size) {
  // sodium_bin2hex also writes a closing NUL, so 2 bytes need 5 characters; the last is then
  // dropped.
  std::string out(2 * size + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

std::string toHex(std::string_view bytes) {
  return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  std::size_t written = 0;
  const char* end = nullptr;
  // Given `end`, the decoder stops at a foreign character without failing, hence the two further
  // checks.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr,
                     &written, &end) != 0 ||
      written != out.size() || end != hex.data() + hex.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace util
