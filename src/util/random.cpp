#include "util/random.h"

#include <random>

namespace util {

std::uint8_t randomByte() {
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> distribution(0, 255);
  return static_cast<std::uint8_t>(distribution(engine));
}

std::string generateHex(unsigned int byteCount) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * static_cast<std::size_t>(byteCount));
  for (unsigned int i = 0; i < byteCount; ++i) {
    const std::uint8_t b = randomByte();
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string createHexId() { return generateHex(16); }

}  // namespace util
