#include "util/random.h"

#include <sodium.h>

#include <stdexcept>

#include "util/hex.h"

namespace util {
namespace {

void fillRandom(unsigned char* data, std::size_t size) {
  // sodium_init is safe from any thread; once it has run, so is randombytes_buf.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
  randombytes_buf(data, size);
}

}  // namespace

std::uint8_t randomByte() {
  unsigned char b = 0;
  fillRandom(&b, 1);
  return b;
}

std::string generateHex(unsigned int byteCount) {
  std::string bytes(byteCount, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return toHex(bytes);
}

std::string createHexId() { return generateHex(16); }

}  // namespace util
