/*
 * Turns JSON text into values of described types in two stages: JsonCpp builds a tree, then
 * deserialize walks that tree alongside the type description. pattern::visit picks the FromJson
 * overload for the type, and the overloads for optionals, structs, vectors and maps call
 * deserialize again for their parts, so the type steers the recursion and not the JSON. Members
 * and elements get a child ParseContext that records where they are. A mismatch is stored there
 * and reading goes on with the next sibling, while a mismatched number, string or bool keeps its
 * old value.
 */
#include <json/reader.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "reflection/json.h"
#include "reflection/visit.h"

namespace reflection::json {
namespace {

using PC = ParseContext;

// 2^63 and 2^64 as doubles: the first values outside the 64-bit integer ranges.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

bool isNumber(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue || v.type() == Json::realValue;
}

// The value as a signed 64-bit integer, fractions truncated toward zero; empty when it lies
// outside that range (JsonCpp would throw for these).
std::optional<long long> toSigned(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue: return static_cast<long long>(v.asInt64());
    case Json::uintValue:
      if (v.asUInt64() > static_cast<Json::UInt64>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(v.asUInt64());
    default: {
      const double t = std::trunc(v.asDouble());
      // Written as a negated range so that NaN, which fails every comparison, is refused too. The
      // lower bound is inclusive because -2^63 fits; the upper is exclusive because the largest
      // long long has no exact double.
      if (!(t >= -twoTo63 && t < twoTo63)) return std::nullopt;
      return static_cast<long long>(t);
    }
  }
}

std::optional<unsigned long long> toUnsigned(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue:
      if (v.asInt64() < 0) return std::nullopt;
      return static_cast<unsigned long long>(v.asInt64());
    case Json::uintValue: return static_cast<unsigned long long>(v.asUInt64());
    default: {
      const double d = v.asDouble();
      // Tested before truncation, so -0.5 is refused here, while toSigned turns it into 0.
      if (!(d >= 0.0 && d < twoTo64)) return std::nullopt;
      return static_cast<unsigned long long>(std::trunc(d));
    }
  }
}

// True for -3 and -3.0, false for -3.5 and for anything that is not a number.
bool isIntegralNegative(const Json::Value& v) {
  if (v.type() == Json::intValue) return v.asInt64() < 0;
  if (v.type() == Json::realValue) {
    const double d = v.asDouble();
    return d < 0 && std::trunc(d) == d;
  }
  return false;
}

class FromJson {
 public:
  FromJson(Json::Value& value, PC& context) : value_(value), context_(context) {}

  // Only names are accepted: a number gives EXPECTED_ENUM_VALUE even if it equals an enumerator's
  // value.
  void operator()(const EnumAccessor& e) const {
    if (!value_.isString()) return context_.storeError(PC::EXPECTED_ENUM_VALUE);
    if (!e.fromString(value_.asString())) context_.storeError(PC::INVALID_ENUM_VALUE);
  }

  void operator()(OptionalAccessor o) const {
    if (value_.isNull()) {
      o = std::nullopt;
      return;
    }
    // A value already held is kept and merged into; only an empty optional gets a fresh one.
    if (!o) o.emplace();
    deserialize(o.getHeldTypeInfo(), *o, value_, context_);
  }

  void operator()(const StructAccessor& s) const {
    const StructInfo& info = s.info();
    // Hooks run before the shape checks, so that a hook which rewrites the value decides what
    // those checks see.
    for (const auto& hook : info.jsonHooks) hook(value_);
    if (value_.isString() && info.hasStringConverter) return s.fromString(value_.asString());
    if (!value_.isObject()) return context_.storeError(PC::EXPECTED_OBJECT);

    // Counts how many keys landed on each field. Member names in the tree are distinct, so a count
    // of 2 means that two different keys were resolved by find to the same field.
    std::map<std::pair<const StructInfo*, std::uint64_t>, int> counts;
    for (const std::string& key : value_.getMemberNames()) {
      if (key.empty()) {
        PC child(Segment::text("."), context_);
        child.storeError(PC::EXPECTED_STRING_KEY);
        continue;
      }
      PC child(Segment::member(key), context_);
      const StructInfo* level = &info;
      const StructInfo::FieldEntry* entry = nullptr;
      // The search starts at the type itself and climbs, so a field of the derived type hides one
      // of the same name in a superclass.
      for (; level != nullptr; level = level->superclass) {
        if ((entry = level->find(key)) != nullptr) break;
      }
      if (entry == nullptr) {
        child.storeError(PC::UNKNOWN_KEY);
        continue;
      }
      const FieldInfo& field = level->fields[entry->fieldIndex];
      // The offset is added to the start of the whole object even for a superclass's field, so
      // offsets at every level must be measured from there.
      deserialize(*field.type, static_cast<char*>(s.data()) + field.offset, value_[key], child);
      // Keys read once the context has errors are not counted.
      if (!context_.hasErrors()) ++counts[{level, entry->fieldIndex}];
    }
    for (const auto& [where, count] : counts) {
      if (count <= 1) continue;
      const std::string& name = where.first->fields[where.second].name;
      // Reported under the field's declared name, not under the keys that were used.
      PC child(Segment::member(name), context_);
      child.storeError(PC::MULTIPLE_VALUES);
    }
  }

  void operator()(const VectorAccessor& v) const {
    if (!value_.isArray()) return context_.storeError(PC::EXPECTED_ARRAY);
    // Element errors gather in the staging context and are handed to the parent together, after
    // the loop.
    ParseStagingContext staging(Segment::text(""), context_);
    const std::size_t n = value_.size();
    if (v.size() != n) v.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      PC child(Segment::index(i), staging);
      deserialize(v.getElementTypeInfo(), v[i], value_[static_cast<Json::ArrayIndex>(i)], child);
    }
    if (staging.hasErrors()) staging.pushToParent();
  }

  // The elements of vector<bool> are packed bits without an address, so they cannot go through
  // deserialize and are assigned here. An element of the wrong type leaves its bit as it was.
  void operator()(std::vector<bool>& v) const {
    if (!value_.isArray()) return context_.storeError(PC::EXPECTED_ARRAY);
    ParseStagingContext staging(Segment::text(""), context_);
    const std::size_t n = value_.size();
    if (v.size() != n) v.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      PC child(Segment::index(i), staging);
      const Json::Value& item = value_[static_cast<Json::ArrayIndex>(i)];
      if (item.isBool()) {
        v[i] = item.asBool();
      } else {
        child.storeError(PC::EXPECTED_BOOL_VALUE);
      }
    }
    if (staging.hasErrors()) staging.pushToParent();
  }

  void operator()(const MapAccessor& m) const {
    if (!value_.isObject()) return context_.storeError(PC::EXPECTED_OBJECT);
    ParseStagingContext staging(Segment::text(""), context_);
    for (const std::string& key : value_.getMemberNames()) {
      PC child(Segment::mapKey(key), staging);
      void* entry = m[key];
      // An entry that exists is merged into, and entries the JSON does not mention stay.
      if (entry == nullptr) entry = m.emplace(key);
      deserialize(m.getElementTypeInfo(), entry, value_[key], child);
    }
    if (staging.hasErrors()) staging.pushToParent();
  }

  void operator()(bool& out) const {
    if (!value_.isBool()) return context_.storeError(PC::EXPECTED_BOOL_VALUE);
    out = value_.asBool();
  }

  // Character types are read as numbers: 65 is accepted, the string "A" gives EXPECTED_INT_VALUE.
  void operator()(char& out) const { readSigned(out); }
  void operator()(signed char& out) const { readSigned(out); }
  void operator()(short& out) const { readSigned(out); }
  void operator()(int& out) const { readSigned(out); }
  void operator()(long long& out) const { readSigned(out); }
  void operator()(unsigned char& out) const { readUnsigned(out); }
  void operator()(unsigned short& out) const { readUnsigned(out); }
  void operator()(unsigned int& out) const { readUnsigned(out); }
  void operator()(unsigned long long& out) const { readUnsigned(out); }

  void operator()(float& out) const {
    if (!isNumber(value_)) return context_.storeError(PC::EXPECTED_FLOAT_VALUE);
    out = static_cast<float>(value_.asDouble());
  }

  void operator()(double& out) const {
    if (!isNumber(value_)) return context_.storeError(PC::EXPECTED_DOUBLE_VALUE);
    out = value_.asDouble();
  }

  void operator()(std::string& out) const {
    if (!value_.isString()) return context_.storeError(PC::EXPECTED_STRING_VALUE);
    out = value_.asString();
  }

  void operator()(UnknownPrimitive) const {}

 private:
  // Goes through 64 bits and then checks the range of T: for a signed char, 2.9 is stored as 2 and
  // 300 gives VALUE_OUT_OF_RANGE. The target is written only on success.
  template <typename T>
  void readSigned(T& out) const {
    if (!isNumber(value_)) return context_.storeError(PC::EXPECTED_INT_VALUE);
    const std::optional<long long> v = toSigned(value_);
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      return context_.storeError(PC::VALUE_OUT_OF_RANGE);
    }
    out = static_cast<T>(*v);
  }

  template <typename T>
  void readUnsigned(T& out) const {
    // Negative whole numbers are reported as out of range, not as the wrong type.
    if (isIntegralNegative(value_)) return context_.storeError(PC::VALUE_OUT_OF_RANGE);
    if (!isNumber(value_)) return context_.storeError(PC::EXPECTED_UINT_VALUE);
    const std::optional<unsigned long long> v = toUnsigned(value_);
    if (!v || *v > std::numeric_limits<T>::max()) return context_.storeError(PC::VALUE_OUT_OF_RANGE);
    out = static_cast<T>(*v);
  }

  Json::Value& value_;
  PC& context_;
};

}  // namespace

void deserialize(const TypeInfo& type, void* object, Json::Value& value, ParseContext& context) {
  pattern::visit(FromJson(value, context), object, type);
}

Json::Value valueFromString(std::string_view text, ParseContext& context) {
  Json::CharReaderBuilder builder;
  // This catches the same key written twice; different keys for one field are caught later as
  // MULTIPLE_VALUES.
  builder["rejectDupKeys"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) context.storeError(errors);
  } catch (const std::exception& e) {
    // The reader throws instead of failing for some inputs (nesting beyond its stack limit).
    context.storeError(e.what());
  }
  return root;
}

void fromString(ReflectedStruct& object, const TypeInfo& type, std::string_view text, ParseContext& context) {
  Json::Value value = valueFromString(text, context);
  // After a syntax error the tree may be null, so a struct can add EXPECTED_OBJECT to the error
  // already stored.
  deserialize(type, &object, value, context);
}

}  // namespace reflection::json
