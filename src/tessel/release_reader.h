// Reads a release manifest straight into the release model, in one pass over the text that
// keeps, per entry, a few views into it: a release of N entries costs O(N) time and memory with
// a small constant. The document is held to the rules of the JSON mapping (reflection/json.h)
// for tessel::ReleaseManifest, read as JsonCpp reads it with its defaults and "rejectDupKeys":
// the same documents are accepted and give the same release, and a document that is valid JSON
// is refused with the same (location, message) pairs. readReleaseManifest stays the reference
// it is tested against. A document that is not valid JSON is refused with one error at the root
// location, in JsonCpp's form but with this reader's own position and words (JsonCpp's parts
// read before the error are not reported). One more rule of its own: a release of more than
// `maxEntries` entries is refused as soon as it passes them. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "reflection/parse_context.h"
#include "tessel/release.h"

namespace tessel {

struct ReleaseLimits {
  std::size_t maxEntries = 1'000'000;
};

// The release; `errors` is left empty when the document was accepted, and otherwise holds its
// problems, the release being then empty and invalid.
release readRelease(std::string_view text, reflection::json::ParseContext::Errors& errors,
                    const ReleaseLimits& limits = {});

}  // namespace tessel
