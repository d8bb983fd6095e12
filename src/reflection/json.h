// Reading described values from JSON and writing them to JSON, for every registered type.
// Reading merges into the existing value and records every problem in the context instead
// of stopping; callers discard what was read when the context has errors.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

#include "reflection/parse_context.h"
#include "reflection/registry.h"

namespace reflection::json {

Json::Value serialize(const TypeInfo& type, const void* object);
void deserialize(const TypeInfo& type, void* object, Json::Value& value, ParseContext& context);

// Parses with JsonCpp's defaults and "rejectDupKeys"; a syntax error is stored at the
// context's location. Returns what the reader built (null when nothing).
Json::Value valueFromString(std::string_view text, ParseContext& context);

// valueFromString, then deserialize, always both.
void fromString(ReflectedStruct& object, const TypeInfo& type, std::string_view text, ParseContext& context);

// JsonCpp's default stream writer (tab indentation, keys sorted).
std::string toStyledText(const Json::Value& value);

template <Struct T>
void fromString(T& object, std::string_view text, ParseContext& context) {
  registerType<T>();
  fromString(object, TypeInfo::get<T>(), text, context);
}

template <typename T>
Json::Value serialize(const T& object) {
  registerType<T>();
  return serialize(TypeInfo::get<T>(), &object);
}

}  // namespace reflection::json
