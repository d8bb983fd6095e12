// Registration of types with the registry. registerType<T>() describes T and every type
// reachable from it, once, from any thread. A structure lists its fields in a static member:
//
//   struct file_entry : reflection::ReflectedStruct {
//     std::string sha1;
//     unsigned long long size = 0;
//     static void reflect(reflection::StructBuilder<file_entry>& b) {
//       b.field(&file_entry::sha1, "sha1");
//       b.field(&file_entry::size, "size", reflection::modifiers::addAliasName("length"));
//     }
//   };
//
// Types may not contain each other in a cycle.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "reflection/enum_info.h"
#include "reflection/type_info.h"

namespace reflection {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Matches std::map with std::string keys; a map with another key type gets no map description from
// kindOf.
template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
concept Struct = std::is_base_of_v<ReflectedStruct, T> && std::is_class_v<T>;

template <typename S>
class StructBuilder;

// Declared early because StructBuilder::field() calls it while its definition, through
// registerFields, needs StructBuilder.
template <typename T>
void registerType();

namespace detail {

struct NoModifiers {
  void operator()(FieldInfo&) const {}
};
inline constexpr NoModifiers noModifiers{};

// The functions work on untyped memory: construct expects raw storage, while copy and move assign
// and so need a living object at the destination.
void _registerTypeInfo(TypeInfo& info, void (*construct)(void*), void (*destroy)(void*),
                       void (*copy)(void*, const void*), void (*move)(void*, void*), std::uint32_t size,
                       std::uint32_t alignment, TypeInfoVariant kind);
FieldInfo& _createFieldInfo(StructInfo& s, std::string_view name, const TypeInfo& type, const TypeInfo& underlying,
                            unsigned offset);
void _registerFieldInfo(FieldInfo& field, StructInfo& s);
void _registerSuperclass(StructInfo& s, const StructInfo& superclass);

// Chooses the description by T's shape. The variant holds a pointer to a function-local static, so
// it stays valid after the return. Types that match no branch, such as int or std::string, get
// std::monostate.
template <typename T>
TypeInfoVariant kindOf() {
  if constexpr (ReflectedEnum<T>) {
    return static_cast<const EnumTypeInfo*>(&enumTypeInfo<T>());
  } else if constexpr (is_optional<T>::value) {
    using H = typename T::value_type;
    // The second function dereferences the optional, so has_value must be checked or emplace
    // called before it.
    static const OptionalTypeInfo info{
        [](const void* o) { return static_cast<const T*>(o)->has_value(); },
        [](void* o) -> void* { return &**static_cast<T*>(o); },
        [](void* o) { static_cast<T*>(o)->reset(); },
        [](void* o) { static_cast<T*>(o)->emplace(); },
        &TypeInfo::get<H>(),
    };
    return &info;
  } else if constexpr (Struct<T>) {
    static const StructTypeInfo info{&StructInfo::getMutable<T>()};
    return &info;
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    // std::vector<bool> packs its elements and has no bool to point to, so for it the accessor
    // stays null and the last member of the description is true. For other element types the index
    // is not range-checked.
    void* (*at)(void*, std::size_t) = nullptr;
    if constexpr (!std::is_same_v<E, bool>)
      at = [](void* o, std::size_t i) -> void* { return &(*static_cast<T*>(o))[i]; };
    static const VectorTypeInfo info{
        &TypeInfo::get<E>(),
        [](const void* o) { return static_cast<const T*>(o)->size(); },
        at,
        [](void* o, std::size_t n) { static_cast<T*>(o)->resize(n); },
        std::is_same_v<E, bool>,
    };
    return &info;
  } else if constexpr (is_string_map<T>::value) {
    // The first function looks a key up and gives null when it is absent; the second inserts a
    // default value for a missing key. The key list is a copy in the map's order.
    static const MapTypeInfo info{
        &TypeInfo::get<typename T::mapped_type>(),
        [](void* o, const std::string& k) -> void* {
          auto& m = *static_cast<T*>(o);
          const auto it = m.find(k);
          return it == m.end() ? nullptr : &it->second;
        },
        [](void* o, const std::string& k) -> void* { return &(*static_cast<T*>(o))[k]; },
        [](const void* o) {
          std::vector<std::string> keys;
          for (const auto& [k, v] : *static_cast<const T*>(o)) keys.push_back(k);
          return keys;
        },
    };
    return &info;
  } else {
    return std::monostate{};
  }
}

// Fills T's TypeInfo once. Returns after the description is complete on this thread.
template <typename T>
void registerTypeInfo() {
  // One lock and flag exist per T. The lock is held while the description is filled, so a second
  // thread gets past it only afterwards.
  static std::mutex lock;
  static bool firstTime = true;
  std::lock_guard guard(lock);
  if (!firstTime) return;
  firstTime = false;
  _registerTypeInfo(
      TypeInfo::getMutable<T>(), [](void* at) { new (at) T(); }, [](void* at) { static_cast<T*>(at)->~T(); },
      [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); },
      [](void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); }, sizeof(T), alignof(T),
      kindOf<T>());
}

// Registers a structure's fields once; other threads wait until the list is complete.
template <typename S>
void registerFields() {
  // Recursive because reflect() registers the field types, which can lead back to S on the same
  // thread; a plain mutex would deadlock there. With two types in a cycle, two threads could take
  // their locks in opposite order.
  static std::recursive_mutex lock;
  static bool started = false;
  std::lock_guard guard(lock);
  if (started) return;  // done, or in progress further up this thread's own stack
  started = true;
  // A real object is needed for measuring field offsets. It is destroyed when reflect() is done,
  // so nothing may keep a pointer to it.
  auto temporary = std::make_unique<S>();
  StructBuilder<S> builder(*temporary);
  S::reflect(builder);
}

}  // namespace detail

namespace modifiers {

struct AliasModifier {
  std::string alias;
  void operator()(FieldInfo& field) const { field.alias = alias; }
};
inline AliasModifier addAliasName(std::string alias) { return AliasModifier{std::move(alias)}; }

struct AllowLegacyNames {
  void operator()(FieldInfo& field) const { field.allowLegacyNames = true; }
};
inline constexpr AllowLegacyNames allowLegacyNames{};

}  // namespace modifiers

template <typename S>
class StructBuilder {
 public:
  explicit StructBuilder(const S& sample) : sample_(sample) {}

  // Measures the offset as the distance in bytes between the sample object and its member. Must
  // run from S::reflect(), while registerFields holds the lock for S.
  template <typename F, typename Modifier = detail::NoModifiers>
  void field(F S::*member, std::string_view name, const Modifier& modifier = detail::noModifiers) {
    const auto* base = reinterpret_cast<const char*>(&sample_);
    const auto* at = reinterpret_cast<const char*>(&(sample_.*member));
    const auto offset = static_cast<unsigned>(at - base);

    const TypeInfo* underlying = &TypeInfo::get<F>();
    // For an enum this is the integer type behind it; for other fields it stays the field's own
    // type.
    if constexpr (ReflectedEnum<F>) underlying = &TypeInfo::get<std::underlying_type_t<F>>();
    StructInfo& info = StructInfo::getMutable<S>();
    FieldInfo& added = detail::_createFieldInfo(info, name, TypeInfo::get<F>(), *underlying, offset);
    // Runs before _registerFieldInfo, so an alias or the legacy flag is already set when the field
    // is registered.
    modifier(added);
    detail::_registerFieldInfo(added, info);
    // The field refers to F's TypeInfo by address above; this call fills it and whatever F
    // contains.
    registerType<F>();
  }

  template <typename Base>
  void superclass() {
    // The base comes first, so its field list is complete before it is attached to S.
    registerType<Base>();
    detail::_registerSuperclass(StructInfo::getMutable<S>(), StructInfo::getMutable<Base>());
  }

 private:
  const S& sample_;
};

// Describes T, then goes on to what it holds: std::optional<std::vector<int>> registers the
// optional, the vector and int. Repeated calls are cheap, since the work behind each step is done
// once per type.
template <typename T>
void registerType() {
  detail::registerTypeInfo<T>();
  if constexpr (ReflectedEnum<T>) {
    registerType<std::underlying_type_t<T>>();
  } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
    registerType<typename T::value_type>();
  } else if constexpr (is_string_map<T>::value) {
    registerType<typename T::mapped_type>();
  } else if constexpr (Struct<T>) {
    detail::registerFields<T>();
  }
}

}  // namespace reflection
