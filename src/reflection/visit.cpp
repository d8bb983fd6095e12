#include "reflection/visit.h"

namespace reflection {
namespace {

// Calls f(static_cast<U*>(nullptr)) for the integer type U that `info` describes; false
// when it is none of the underlying types an enumeration may have.
template <typename F>
bool withUnderlying(const TypeInfo& info, F&& f) {
  auto test = [&]<typename U>(U* tag) {
    if (&info != &TypeInfo::get<U>()) return false;
    f(tag);
    return true;
  };
  return test(static_cast<signed char*>(nullptr)) || test(static_cast<unsigned char*>(nullptr)) ||
         test(static_cast<short*>(nullptr)) || test(static_cast<unsigned short*>(nullptr)) ||
         test(static_cast<int*>(nullptr)) || test(static_cast<unsigned int*>(nullptr)) ||
         test(static_cast<long long*>(nullptr)) || test(static_cast<unsigned long long*>(nullptr));
}

}  // namespace

unsigned long long EnumReader::read(const TypeInfo& underlying, const void* data) {
  unsigned long long out = 0;
  withUnderlying(underlying, [&]<typename U>(U*) {
    // Signed values are sign-extended through long long.
    if constexpr (std::is_signed_v<U>) {
      out = static_cast<unsigned long long>(static_cast<long long>(*static_cast<const U*>(data)));
    } else {
      out = static_cast<unsigned long long>(*static_cast<const U*>(data));
    }
  });
  return out;
}

void EnumWriter::write(const TypeInfo& underlying, void* data, unsigned long long value) {
  withUnderlying(underlying, [&]<typename U>(U*) { *static_cast<U*>(data) = static_cast<U>(value); });
}

}  // namespace reflection
