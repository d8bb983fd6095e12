// The downloads of an update that may go by a patch: for each content the update fetches,
// the patch the release's hints offer from the installed file it replaces (known by the
// inspection's SHA-1), beside the content's raw copy, when it costs fewer bytes than the
// download. Values, worked out while both versions are known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/path.h"
#include "patches/patch_hints.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"

namespace engine {

struct PatchFrom {
  std::string url;
  std::uint64_t size = 0;         // as the hint states it
  brelin::filesystem::path base;  // the installed file
  std::uint64_t baseSize = 0;
};

// One per download of `solution`: its patch, or none.
std::vector<std::optional<PatchFrom>> patchesFor(const tessel::release& current, const tessel::release& target,
                                                 const brelin::filesystem::path& installed,
                                                 const tessel::update_solution& solution, const patches::Hints& hints);

}  // namespace engine
