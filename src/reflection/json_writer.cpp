/*
 * Turns a reflected object into a JsonCpp tree, and a tree into text. serialize() hands the
 * object's address and description to the visitor, whose overloads for optionals, structures,
 * vectors and maps call serialize() again for what they hold, so the recursion follows the type. A
 * null result means there is nothing to write: structures and maps drop it, arrays keep it.
 */
#include <json/writer.h>

#include <memory>
#include <sstream>

#include "reflection/json.h"
#include "reflection/visit.h"

namespace reflection::json {
namespace {

struct ToJson {
  Json::Value operator()(const EnumAccessor& e) const { return Json::Value(e.toString()); }

  Json::Value operator()(const OptionalAccessor& o) const {
    if (!o) return Json::Value();
    return serialize(o.getHeldTypeInfo(), *o);
  }

  Json::Value operator()(const StructAccessor& s) const {
    Json::Value out(Json::objectValue);
    // The offsets of every level are applied to the same address, so a superclass must sit at the
    // very start of the derived structure.
    for (const StructInfo* level = &s.info(); level != nullptr; level = level->superclass) {
      for (const FieldInfo& field : level->fields) {
        Json::Value v = serialize(*field.type, static_cast<const char*>(s.data()) + field.offset);
        if (!v.isNull()) out[field.name] = std::move(v);
      }
    }
    return out;
  }

  // Null elements stay, so that positions hold: optionals 1, empty, 3 give [1,null,3]. An empty
  // vector gives [], not null, so a structure still writes it.
  Json::Value operator()(const VectorAccessor& v) const {
    Json::Value out(Json::arrayValue);
    for (std::size_t i = 0; i < v.size(); ++i) out.append(serialize(v.getElementTypeInfo(), v[i]));
    return out;
  }

  // Packed bits have no address to pass to serialize(), so the values are read directly.
  Json::Value operator()(const std::vector<bool>& v) const {
    Json::Value out(Json::arrayValue);
    for (bool b : v) out.append(Json::Value(b));
    return out;
  }

  Json::Value operator()(const MapAccessor& m) const {
    // Stays null until the first entry turns it into an object, so a map that is empty or holds
    // only nulls is left out of the enclosing structure.
    Json::Value out;
    for (const std::string& key : m.keys()) {
      Json::Value v = serialize(m.getElementTypeInfo(), m[key]);
      if (!v.isNull()) out[key] = std::move(v);
    }
    return out;
  }

  Json::Value operator()(bool v) const { return Json::Value(v); }
  // Characters are written as numbers: 'A' gives 65.
  Json::Value operator()(char v) const { return Json::Value(static_cast<Json::Int>(v)); }
  Json::Value operator()(signed char v) const { return Json::Value(static_cast<Json::Int>(v)); }
  Json::Value operator()(unsigned char v) const { return Json::Value(static_cast<Json::Int>(v)); }
  Json::Value operator()(short v) const { return Json::Value(static_cast<Json::Int>(v)); }
  Json::Value operator()(unsigned short v) const { return Json::Value(static_cast<Json::Int>(v)); }
  Json::Value operator()(int v) const { return Json::Value(static_cast<Json::Int>(v)); }
  Json::Value operator()(unsigned int v) const { return Json::Value(static_cast<Json::UInt>(v)); }
  Json::Value operator()(long long v) const { return Json::Value(static_cast<Json::Int64>(v)); }
  Json::Value operator()(unsigned long long v) const { return Json::Value(static_cast<Json::UInt64>(v)); }
  // Widening is exact and shows the float's rounding: 0.1f becomes 0.10000000149011612.
  Json::Value operator()(float v) const { return Json::Value(static_cast<double>(v)); }
  Json::Value operator()(double v) const { return Json::Value(v); }
  Json::Value operator()(const std::string& v) const { return Json::Value(v); }
  Json::Value operator()(UnknownPrimitive) const { return Json::Value(); }
};

}  // namespace

Json::Value serialize(const TypeInfo& type, const void* object) {
  // The visitor only reads; visit() takes a mutable address because readers share it.
  return pattern::visit(ToJson{}, const_cast<void*>(object), type);
}

std::string toStyledText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

}  // namespace reflection::json
