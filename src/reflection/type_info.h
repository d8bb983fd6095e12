// Run-time descriptions of the program's data types: primitives, enumerations, optionals,
// structures, vectors and string-keyed maps. One TypeInfo per type, created on first request
// and never destroyed; its address is the type's identity. Descriptions are filled once by
// registerType (registry.h) and are read-only afterwards, so lookups take no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/strings.h"

namespace Json {
class Value;
}

namespace reflection {

// The base of every reflected structure; the JSON entry points take it.
struct ReflectedStruct {};

class TypeInfo;
class StructInfo;
class EnumTypeInfo;

struct OptionalTypeInfo {
  bool (*hasValue)(const void* object) = nullptr;
  void* (*get)(void* object) = nullptr;
  void (*reset)(void* object) = nullptr;
  void (*emplace)(void* object) = nullptr;
  const TypeInfo* held = nullptr;
};

struct StructTypeInfo {
  const StructInfo* info = nullptr;
};

struct VectorTypeInfo {
  const TypeInfo* element = nullptr;
  std::size_t (*size)(const void* object) = nullptr;
  void* (*at)(void* object, std::size_t index) = nullptr;  // null for the bit-packed vector<bool>
  void (*resize)(void* object, std::size_t count) = nullptr;
  bool bitPacked = false;
};

struct MapTypeInfo {
  const TypeInfo* value = nullptr;
  void* (*at)(void* object, const std::string& key) = nullptr;  // null when the key is absent
  void* (*emplace)(void* object, const std::string& key) = nullptr;
  std::vector<std::string> (*keys)(const void* object) = nullptr;
};

// Which of the six kinds, with the kind's own description (none for primitives).
using TypeInfoVariant = std::variant<std::monostate, const EnumTypeInfo*, const OptionalTypeInfo*,
                                     const StructTypeInfo*, const VectorTypeInfo*, const MapTypeInfo*>;

class TypeInfo {
 public:
  template <typename T>
  static TypeInfo& getMutable() {
    static TypeInfo info;
    return info;
  }
  template <typename T>
  static const TypeInfo& get() {
    return getMutable<T>();
  }

  void (*construct)(void* at) = nullptr;
  void (*destroy)(void* at) = nullptr;
  void (*copy)(void* destination, const void* source) = nullptr;
  void (*move)(void* destination, void* source) = nullptr;
  TypeInfoVariant kind;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
};

struct FieldInfo {
  std::string name;
  std::string alias;
  bool allowLegacyNames = false;
  const TypeInfo* type = nullptr;
  // For an enumeration field the enumeration's integer type; otherwise the same as `type`.
  const TypeInfo* underlyingType = nullptr;
  std::uint32_t offset = 0;
};

class StructInfo {
 public:
  struct FieldEntry {
    std::uint64_t fieldIndex = 0;
    bool alias = false;
  };

  template <typename T>
  static StructInfo& getMutable() {
    static StructInfo info;
    return info;
  }

  // The first entry for the key, letter case ignored; null when no field has it.
  const FieldEntry* find(std::string_view key) const {
    const auto it = nameIndex.find(key);
    return it == nameIndex.end() || it->second.empty() ? nullptr : &it->second.front();
  }

  std::deque<FieldInfo> fields;  // registration order; a deque keeps references stable
  const StructInfo* superclass = nullptr;
  std::function<void(void* object, std::string_view text)> stringConverter;
  bool hasStringConverter = false;
  std::vector<std::function<void(Json::Value&)>> jsonHooks;
  std::map<std::string, std::vector<FieldEntry>, util::CaseInsensitiveLess> nameIndex;
};

class EnumTypeInfo {
 public:
  struct Entry {
    std::string_view name;
    long long value;
  };

  virtual ~EnumTypeInfo() = default;
  virtual std::string_view name() const = 0;
  virtual const TypeInfo& underlyingTypeInfo() const = 0;
  virtual const std::vector<Entry>& entries() const = 0;
  // The name of the first entry with this value; "INVALID" when none has it.
  virtual std::string toString(unsigned long long value) const = 0;
  // Case-insensitive; stores the value and returns true on a match, else leaves it alone.
  virtual bool fromString(void* object, std::string_view text) const = 0;
};

}  // namespace reflection
