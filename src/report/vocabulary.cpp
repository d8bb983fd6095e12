/*
 * Translates severities and categories into the words used in statement headers and in reports.
 * severityName() asks the reflection layer for the declared name, while wireName() looks in
 * lower-case tables built from the enumeration's own entries. Each table is a function-local
 * static, filled by the first call and only read afterwards, so lookups need no lock.
 */
#include "report/vocabulary.h"

#include <chrono>

#include "util/strings.h"

namespace sentry::details {

std::string severityName(Severity severity) { return reflection::toString(severity); }

namespace {

// A newly declared enumerator gets its wire name without a change here. If two entries share a
// value, emplace() keeps the name of the first.
template <typename E>
std::map<E, std::string> lowerCaseNames() {
  std::map<E, std::string> names;
  for (const auto& entry : reflection::enumEntries<E>()) {
    names.emplace(static_cast<E>(entry.value), util::toLower(entry.name));
  }
  return names;
}

}  // namespace

const std::map<Severity, std::string>& severityWireNames() {
  static const std::map<Severity, std::string> names = lowerCaseNames<Severity>();
  return names;
}

const std::map<Category, std::string>& categoryNames() {
  static const std::map<Category, std::string> names = lowerCaseNames<Category>();
  return names;
}

namespace {
template <typename K>
std::string lookup(const std::map<K, std::string>& table, K key) {
  // Uses find() so that a number outside the enumeration, such as a Severity of 9, gives "INVALID"
  // and adds nothing to the table.
  const auto it = table.find(key);
  return it == table.end() ? std::string("INVALID") : it->second;
}

// Built before main, so statements in any source unit find the tables ready.
[[maybe_unused]] const bool tablesReady = (severityWireNames(), categoryNames(), true);
}  // namespace

std::string wireName(Severity severity) { return lookup(severityWireNames(), severity); }
std::string wireName(Category category) { return lookup(categoryNames(), category); }

SentryBreadCrumb::SentryBreadCrumb(std::string levelName, std::string categoryName, std::string typeName)
    : level(std::move(levelName)),
      timestamp(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count()),
      category(std::move(categoryName)),
      type(std::move(typeName)) {}

}  // namespace sentry::details
