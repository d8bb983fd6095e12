// What one component update needs, and the decision taken for a component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct UpdateEntry {
  std::string versionName;
  std::string releaseManifestUrl;
  std::string releaseManifestSha1;
  // The size the product manifest states for the release manifest; 0 when it states none.
  // No more than this is read.
  std::uint64_t releaseManifestSize = 0;
};

struct ComponentUpdate {
  std::optional<UpdateEntry> entry;
  bool updateNeeded = false;
};
