// Generic access to described values. visit() dispatches on the kind of a TypeInfo and
// hands the visitor an accessor (enumerations, structures, vectors, maps, optionals), the
// bit-packed std::vector<bool> itself, or a typed reference for a known primitive; a
// primitive the JSON mapping does not know arrives as UnknownPrimitive.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "reflection/type_info.h"

namespace reflection {

// Empty tag a visitor gets for a primitive outside the tested list. visitPrimitive() compiles a
// call with it for every visitor, so each visitor needs an overload that accepts it.
struct UnknownPrimitive {};

// Reads and writes an enumeration through its underlying integer type.
struct EnumReader {
  // Returns 0 when the underlying type is not among those withUnderlying() tests, which looks the
  // same as a stored 0. A signed char holding -1 reads as 18446744073709551615, since the sign is
  // extended to 64 bits first.
  static unsigned long long read(const TypeInfo& underlying, const void* data);
};
struct EnumWriter {
  // Narrows the value with a plain cast and no range check: 300 written to an unsigned char stores
  // 44. For an unlisted underlying type nothing is written.
  static void write(const TypeInfo& underlying, void* data, unsigned long long value);
};

// Like the other accessors here, it borrows both pointers, so the object and its type description
// must outlive it. Constness covers only the accessor: const methods such as write() still change
// the object.
class EnumAccessor {
 public:
  EnumAccessor(void* data, const EnumTypeInfo& info) : data_(data), info_(&info) {}
  unsigned long long read() const { return EnumReader::read(info_->underlyingTypeInfo(), data_); }
  void write(unsigned long long value) const { EnumWriter::write(info_->underlyingTypeInfo(), data_, value); }
  std::string toString() const { return info_->toString(read()); }
  bool fromString(std::string_view text) const { return info_->fromString(data_, text); }
  void* data() const { return data_; }

 private:
  void* data_;
  const EnumTypeInfo* info_;
};

class StructAccessor {
 public:
  StructAccessor(void* data, const StructInfo& info) : data_(data), info_(&info) {}
  const StructInfo& info() const { return *info_; }
  // Ask this before calling fromString(), which uses stringConverter without looking at the flag.
  bool hasFromString() const { return info_->hasStringConverter; }
  void fromString(std::string_view text) const { info_->stringConverter(data_, text); }
  void* data() const { return data_; }

 private:
  void* data_;
  const StructInfo* info_;
};

// Elements come out as untyped addresses; pair them with getElementTypeInfo() to call visit()
// again on an element.
class VectorAccessor {
 public:
  VectorAccessor(void* data, const VectorTypeInfo& info) : data_(data), info_(&info) {}
  std::size_t size() const { return info_->size(data_); }
  void* operator[](std::size_t index) const { return info_->at(data_, index); }
  void resize(std::size_t count) const { info_->resize(data_, count); }
  const TypeInfo& getElementTypeInfo() const { return *info_->element; }

 private:
  void* data_;
  const VectorTypeInfo* info_;
};

class MapAccessor {
 public:
  MapAccessor(void* data, const MapTypeInfo& info) : data_(data), info_(&info) {}
  std::vector<std::string> keys() const { return info_->keys(data_); }
  void* operator[](const std::string& key) const { return info_->at(data_, key); }
  void* emplace(const std::string& key) const { return info_->emplace(data_, key); }
  const TypeInfo& getElementTypeInfo() const { return *info_->value; }

 private:
  void* data_;
  const MapTypeInfo* info_;
};

class OptionalAccessor {
 public:
  OptionalAccessor(void* data, const OptionalTypeInfo& info) : data_(data), info_(&info) {}
  explicit operator bool() const { return info_->hasValue(data_); }
  // Does not ask hasValue() first, so test the accessor with operator bool or call emplace()
  // before using the address.
  void* operator*() const { return info_->get(data_); }
  void emplace() const { info_->emplace(data_); }
  // Clears the described optional and leaves the accessor bound to it. Unlike emplace(), this is
  // not const, so a visitor that takes the accessor by const reference cannot clear the value.
  OptionalAccessor& operator=(std::nullopt_t) {
    info_->reset(data_);
    return *this;
  }
  const TypeInfo& getHeldTypeInfo() const { return *info_->held; }

 private:
  void* data_;
  const OptionalTypeInfo* info_;
};

namespace pattern {

// Calls visitor(typed reference) for the primitive `info` describes, testing the known
// primitives in a fixed order; visitor(UnknownPrimitive{}) for any other.
template <typename Visitor>
decltype(auto) visitPrimitive(Visitor&& visitor, void* object, const TypeInfo& info) {
  // Types are compared by the address of their TypeInfo, so this works only while each type has a
  // single TypeInfo object. long and unsigned long are not tested, even where they are as wide as
  // int or long long.
  auto is = [&info]<typename T>(T*) { return &info == &TypeInfo::get<T>(); };
  if (is(static_cast<bool*>(nullptr))) return visitor(*static_cast<bool*>(object));
  if (is(static_cast<char*>(nullptr))) return visitor(*static_cast<char*>(object));
  if (is(static_cast<signed char*>(nullptr))) return visitor(*static_cast<signed char*>(object));
  if (is(static_cast<unsigned char*>(nullptr))) return visitor(*static_cast<unsigned char*>(object));
  if (is(static_cast<short*>(nullptr))) return visitor(*static_cast<short*>(object));
  if (is(static_cast<unsigned short*>(nullptr))) return visitor(*static_cast<unsigned short*>(object));
  if (is(static_cast<int*>(nullptr))) return visitor(*static_cast<int*>(object));
  if (is(static_cast<unsigned int*>(nullptr))) return visitor(*static_cast<unsigned int*>(object));
  if (is(static_cast<long long*>(nullptr))) return visitor(*static_cast<long long*>(object));
  if (is(static_cast<unsigned long long*>(nullptr))) return visitor(*static_cast<unsigned long long*>(object));
  if (is(static_cast<float*>(nullptr))) return visitor(*static_cast<float*>(object));
  if (is(static_cast<double*>(nullptr))) return visitor(*static_cast<double*>(object));
  if (is(static_cast<std::string*>(nullptr))) return visitor(*static_cast<std::string*>(object));
  return visitor(UnknownPrimitive{});
}

// With decltype(auto), all return statements must deduce the same type, so a visitor has to return
// one type from all its overloads or the code does not compile. The case numbers are positions in
// the TypeInfo::kind variant; reordering its alternatives means changing them here too.
template <typename Visitor>
decltype(auto) visit(Visitor&& visitor, void* object, const TypeInfo& info) {
  switch (info.kind.index()) {
    case 1: return visitor(EnumAccessor(object, *std::get<1>(info.kind)));
    case 2: return visitor(OptionalAccessor(object, *std::get<2>(info.kind)));
    case 3: return visitor(StructAccessor(object, *std::get<3>(info.kind)->info));
    case 4: {
      const VectorTypeInfo& v = *std::get<4>(info.kind);
      // The elements of std::vector<bool> are bits without an address of their own, so
      // VectorAccessor, which returns a void* per element, cannot serve them.
      if (v.bitPacked) return visitor(*static_cast<std::vector<bool>*>(object));
      return visitor(VectorAccessor(object, v));
    }
    case 5: return visitor(MapAccessor(object, *std::get<5>(info.kind)));
    default: return visitPrimitive(visitor, object, info);
  }
}

}  // namespace pattern
}  // namespace reflection
