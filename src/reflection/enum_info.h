// Enumerations described for the registry. An enumeration E is reflected by a record found
// through argument-dependent lookup of reflectionInfo(E). REFLECTED_ENUM declares all three
// from one list, so that a new value is one edit:
//
//   REFLECTED_ENUM(SourceType, int, File = 0, Directory = 1, Link = 2);
//
// declares `enum class SourceType : int {...}`, `SourceTypeReflectionInfo` with the type name
// and the parallel `names` ("File = 0", ...: each read up to the first NUL, space or "=") and
// `values` lists, and `SourceTypeReflectionInfo reflectionInfo(SourceType)` (declaration
// only). REFLECTED_MEMBER_ENUM declares a plain `enum` inside a class, its record found
// through a friend.
#pragma once

#include <array>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "reflection/type_info.h"

#define REFLECTED_ENUM(Name, Underlying, ...)   \
  enum class Name : Underlying { __VA_ARGS__ }; \
  REFLECTION_ENUM_RECORD(Name, __VA_ARGS__)     \
  Name##ReflectionInfo reflectionInfo(Name)

#define REFLECTED_MEMBER_ENUM(Name, Underlying, ...) \
  enum Name : Underlying { __VA_ARGS__ };            \
  REFLECTION_ENUM_RECORD(Name, __VA_ARGS__)          \
  friend Name##ReflectionInfo reflectionInfo(Name)

#define REFLECTION_ENUM_RECORD(Name, ...)                                                              \
  struct Name##ReflectionInfo {                                                                        \
    static constexpr std::string_view typeName = #Name;                                                \
    static constexpr std::array names{REFLECTION_FOR_EACH(REFLECTION_ENUM_NAME, Name, __VA_ARGS__)};   \
    static constexpr std::array values{REFLECTION_FOR_EACH(REFLECTION_ENUM_VALUE, Name, __VA_ARGS__)}; \
  };
#define REFLECTION_ENUM_NAME(E, entry) std::string_view(#entry),
#define REFLECTION_ENUM_VALUE(E, entry) \
  std::underlying_type_t<E>(::reflection::detail::EnumeratorValue<E>() << E::entry),

// REFLECTION_FOR_EACH(macro, arg, a, b, ...) expands to macro(arg, a) macro(arg, b) ...
// (up to 256 entries).
#define REFLECTION_FOR_EACH(macro, arg, ...) \
  __VA_OPT__(REFLECTION_EXPAND(REFLECTION_FOR_EACH_NEXT(macro, arg, __VA_ARGS__)))
#define REFLECTION_FOR_EACH_NEXT(macro, arg, first, ...) \
  macro(arg, first) __VA_OPT__(REFLECTION_FOR_EACH_AGAIN REFLECTION_PARENS(macro, arg, __VA_ARGS__))
#define REFLECTION_FOR_EACH_AGAIN() REFLECTION_FOR_EACH_NEXT
#define REFLECTION_PARENS ()
#define REFLECTION_EXPAND(...) \
  REFLECTION_EXPAND3(REFLECTION_EXPAND3(REFLECTION_EXPAND3(REFLECTION_EXPAND3(__VA_ARGS__))))
#define REFLECTION_EXPAND3(...) \
  REFLECTION_EXPAND2(REFLECTION_EXPAND2(REFLECTION_EXPAND2(REFLECTION_EXPAND2(__VA_ARGS__))))
#define REFLECTION_EXPAND2(...) \
  REFLECTION_EXPAND1(REFLECTION_EXPAND1(REFLECTION_EXPAND1(REFLECTION_EXPAND1(__VA_ARGS__))))
#define REFLECTION_EXPAND1(...) __VA_ARGS__

namespace reflection {

template <typename E>
using EnumReflectionInfo = decltype(reflectionInfo(E{}));

template <typename E>
concept ReflectedEnum = std::is_enum_v<E> && requires(E e) {
  reflectionInfo(e);
};

namespace detail {

// The value of one entry of REFLECTED_ENUM's list: operator<< takes the enumerator and
// operator= swallows the "= value" written after it.
template <typename E>
struct EnumeratorValue {
  E value{};
  constexpr EnumeratorValue operator<<(E enumerator) const { return {enumerator}; }
  template <typename T>
  constexpr EnumeratorValue& operator=(T) {
    return *this;
  }
  constexpr operator std::underlying_type_t<E>() const { return static_cast<std::underlying_type_t<E>>(value); }
};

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

// Every name of E with its value, in declaration order.
template <ReflectedEnum E>
const std::vector<EnumTypeInfo::Entry>& enumEntries() {
  return detail::enumTypeInfo<E>().entries();
}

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
