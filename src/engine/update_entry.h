// What one component update needs: the release chosen for it, where its manifest is and how
// it is verified.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

struct UpdateEntry {
  std::string versionName;
  std::string releaseManifestUrl;
  std::string releaseManifestSha1;
  // The release manifest's SHA-256 as the signature of a signed product manifest lists it;
  // empty when the product manifest was not signed.
  std::string releaseManifestSha256 = {};
  // The size the product manifest states for the release manifest; 0 when it states none.
  // No more than this is read.
  std::uint64_t releaseManifestSize = 0;
  // A repair: every installed file is hashed again, none is taken from the SHA-1 cache.
  bool verifyEverything = false;
};

}  // namespace engine
