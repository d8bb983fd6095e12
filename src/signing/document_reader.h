// Reading the signing documents from outside text: bounded, every key known, and a problem
// that names the first error without quoting raw bytes. Internal to the signing library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "reflection/json.h"

namespace signing::detail {

// Outside text as it may reach a log: printable ASCII only, at most 160 characters.
std::string printable(std::string_view text);

// The document of `text`; empty with `problem` set ("<name> is larger than N bytes", "<name>
// is not <kind> (<first error>)") when it is larger than `limit` or does not read as a T.
template <reflection::Struct T>
std::optional<T> readDocument(std::string_view text, std::size_t limit, const char* root, std::string_view name,
                              std::string_view kind, std::string& problem) {
  if (text.size() > limit) {
    problem = std::string(name) + " is larger than " + std::to_string(limit) + " bytes";
    return std::nullopt;
  }
  reflection::json::ParseRootContext context(root);
  T document;
  reflection::json::fromString(document, text, context);
  if (context.hasErrors()) {
    const auto& [location, message] = *context.getErrors().begin();
    problem = std::string(name) + " is not " + std::string(kind) + " (" + printable(location + ": " + message) + ")";
    return std::nullopt;
  }
  return document;
}

}  // namespace signing::detail
