// What one component update needs, and the decision taken for a component.
#pragma once

#include <optional>
#include <string>

struct UpdateEntry {
  std::string versionName;
  std::string releaseManifestUrl;
  std::string releaseManifestSha1;
  // A repair: every installed file is hashed again, none is taken from the SHA-1 cache.
  bool verifyEverything = false;
};

struct ComponentUpdate {
  std::optional<UpdateEntry> entry;
  bool updateNeeded = false;
};
