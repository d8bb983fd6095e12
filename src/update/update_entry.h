// What one component update needs, and the decision taken for a component.
#pragma once

#include <optional>
#include <string>

struct UpdateEntry {
  std::string versionName;
  std::string releaseManifestUrl;
  std::string releaseManifestSha1;
};

struct ComponentUpdate {
  std::optional<UpdateEntry> entry;
  bool updateNeeded = false;
};
