/*
 * Does the parts of registration that need no template type: filling a type's description,
 * appending a field, indexing its names and linking a superclass. A field is appended first and
 * indexed only after its alias is set.
 */
#include "reflection/registry.h"

namespace reflection::detail {

void _registerTypeInfo(TypeInfo& info, void (*construct)(void*), void (*destroy)(void*),
                       void (*copy)(void*, const void*), void (*move)(void*, void*), std::uint32_t size,
                       std::uint32_t alignment, TypeInfoVariant kind) {
  info.construct = construct;
  info.destroy = destroy;
  info.copy = copy;
  info.move = move;
  info.size = size;
  info.alignment = alignment;
  info.kind = kind;
}

FieldInfo& _createFieldInfo(StructInfo& s, std::string_view name, const TypeInfo& type, const TypeInfo& underlying,
                            unsigned offset) {
  return s.fields.emplace_back(FieldInfo{std::string(name), {}, false, &type, &underlying, offset});
}

void _registerFieldInfo(FieldInfo& field, StructInfo& s) {
  std::uint64_t index = 0;
  // The field was normally just appended, so a search from the end meets it first.
  for (std::size_t i = s.fields.size(); i-- > 0;) {
    if (&s.fields[i] == &field) {
      index = i;
      break;
    }
  }
  // Names go to the front and aliases to the back, since find() returns the front entry: a field
  // named "length" wins over another's alias "length", whichever came first.
  auto& own = s.nameIndex[field.name];
  own.insert(own.begin(), StructInfo::FieldEntry{index, false});
  if (!field.alias.empty()) s.nameIndex[field.alias].push_back(StructInfo::FieldEntry{index, true});
}

void _registerSuperclass(StructInfo& s, const StructInfo& superclass) { s.superclass = &superclass; }

}  // namespace reflection::detail
