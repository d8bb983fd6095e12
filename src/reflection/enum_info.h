// Enumerations described for the registry. An enumeration E is reflected by a record found
// through argument-dependent lookup of reflectionInfo(E), declared next to E:
//
//   enum class SourceType : int { File = 0, Directory = 1, Link = 2 };
//   struct SourceTypeReflectionInfo {
//     static constexpr std::string_view typeName = "SourceType";
//     static constexpr std::array<std::string_view, 3> names{"File", "Directory", "Link"};
//     static constexpr std::array<int, 3> values{0, 1, 2};
//   };
//   SourceTypeReflectionInfo reflectionInfo(SourceType);  // declaration only
#pragma once

#include <mutex>
#include <type_traits>

#include "reflection/type_info.h"

namespace reflection {

template <typename E>
using EnumReflectionInfo = decltype(reflectionInfo(E{}));

template <typename E>
concept ReflectedEnum = std::is_enum_v<E> && requires(E e) { reflectionInfo(e); };

namespace detail {

// A name is its declaration text up to the first NUL, space or "=".
constexpr std::string_view bareName(std::string_view declared) {
  const std::size_t end = declared.find_first_of(std::string_view("\0 =", 3));
  return end == std::string_view::npos ? declared : declared.substr(0, end);
}

template <typename E>
class EnumTypeInfoImpl final : public EnumTypeInfo {
 public:
  using Underlying = std::underlying_type_t<E>;
  using Info = EnumReflectionInfo<E>;

  std::string_view name() const override { return Info::typeName; }
  const TypeInfo& underlyingTypeInfo() const override { return TypeInfo::get<Underlying>(); }

  const std::vector<Entry>& entries() const override {
    std::call_once(once_, [this] {
      for (std::size_t i = 0; i < Info::names.size(); ++i) {
        entries_.push_back({bareName(Info::names[i]), static_cast<long long>(Info::values[i])});
      }
    });
    return entries_;
  }

  std::string toString(unsigned long long value) const override {
    for (const Entry& e : entries()) {
      if (static_cast<unsigned long long>(e.value) == value) return std::string(e.name);
    }
    return "INVALID";
  }

  bool fromString(void* object, std::string_view text) const override {
    for (const Entry& e : entries()) {
      if (util::CaseInsensitiveCompare{}(e.name, text)) {
        *static_cast<Underlying*>(object) = static_cast<Underlying>(e.value);
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::once_flag once_;
  mutable std::vector<Entry> entries_;
};

template <typename E>
const EnumTypeInfoImpl<E>& enumTypeInfo() {
  static const EnumTypeInfoImpl<E> info;
  return info;
}

}  // namespace detail

// Looks the name up with the given equality (case-insensitive by default).
template <ReflectedEnum E, typename Equal = util::CaseInsensitiveCompare>
bool fromString(std::string_view text, E& out) {
  for (const auto& e : detail::enumTypeInfo<E>().entries()) {
    if (Equal{}(e.name, text)) {
      out = static_cast<E>(e.value);
      return true;
    }
  }
  return false;
}

template <ReflectedEnum E>
std::string toString(E value) {
  return detail::enumTypeInfo<E>().toString(
      static_cast<unsigned long long>(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value))));
}

}  // namespace reflection
