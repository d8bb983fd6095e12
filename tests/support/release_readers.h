// The two readers of a release manifest side by side: the streaming one the updater uses and
// the reference (JsonCpp and the JSON mapping, then the release built from what it read). For
// the release tests and the fuzz target, which hold them to the same results.
#pragma once

#include <sstream>
#include <string>

#include "reflection/json.h"
#include "tessel/release.h"
#include "tessel/release_reader.h"

namespace testsupport {

struct ReleaseRead {
  tessel::release release;
  reflection::json::ParseContext::Errors errors;
  bool syntaxError = false;  // the text is not JSON as JsonCpp reads it
};

// The reference: JsonCpp's tree read into tessel::ReleaseManifest, then the release built.
inline ReleaseRead referenceRead(const std::string& text) {
  ReleaseRead out;
  reflection::json::ParseRootContext context("ProductManifest.json");
  Json::Value json = reflection::json::valueFromString(text, context);
  out.syntaxError = context.hasErrors();
  tessel::ReleaseManifest manifest;
  reflection::registerType<tessel::ReleaseManifest>();
  reflection::json::deserialize(reflection::TypeInfo::get<tessel::ReleaseManifest>(), &manifest, json, context);
  out.errors = context.getErrors();
  if (out.errors.empty()) out.release = tessel::release::fromTesselManifest(manifest);
  return out;
}

inline ReleaseRead streamingRead(const std::string& text, const tessel::ReleaseLimits& limits = {}) {
  ReleaseRead out;
  out.release = tessel::readRelease(text, out.errors, limits);
  return out;
}

inline std::string describe(const reflection::json::ParseContext::Errors& errors) {
  std::string out;
  for (const auto& [location, message] : errors) out += "  (" + location + ", " + message + ")\n";
  return out;
}

inline std::string describe(const tessel::release& r) {
  std::ostringstream out;
  out << (r.valid ? "valid" : "invalid") << "\n";
  for (const auto& d : r.directories) out << "  dir " << d.toAbstractPath() << "\n";
  for (const auto& [p, f] : r.files)
    out << "  file " << p.toAbstractPath() << " " << f.sha1 << " " << f.executable << " " << f.size << "\n";
  for (const auto& [p, t] : r.links) out << "  link " << p.toAbstractPath() << " -> " << t.toAbstractPath() << "\n";
  for (const auto& [sha, sources] : r.sources) {
    for (const auto& s : sources) {
      out << "  source " << sha << " " << s.kind << " " << static_cast<int>(s.compression) << " " << s.sha1 << " "
          << s.url << " " << s.size << "\n";
    }
  }
  return out.str();
}

// Empty when the streaming reader gave what the reference gives: the same errors for a
// document that is JSON, an error at the root for one that is not, and the same release.
inline std::string readersDisagree(const std::string& text) {
  const ReleaseRead reference = referenceRead(text);
  const ReleaseRead streaming = streamingRead(text);
  if (reference.syntaxError) {
    if (streaming.errors.size() == 1 && streaming.errors.begin()->first == "ProductManifest.json") return {};
    return "not JSON, but the streaming reader reported:\n" + describe(streaming.errors);
  }
  if (reference.errors != streaming.errors) {
    return "errors differ; reference:\n" + describe(reference.errors) + "streaming:\n" + describe(streaming.errors);
  }
  const std::string a = describe(reference.release);
  const std::string b = describe(streaming.release);
  if (a != b) return "releases differ; reference:\n" + a + "streaming:\n" + b;
  return {};
}

}  // namespace testsupport
