/*
 * Stores and loads one manifest copy in a hidden file beside a component folder, computing its
 * SHA-1 from the bytes at each read rather than storing it.
 */
#include "engine/kept_manifest.h"

#include "codec/sha1.h"

using brelin::filesystem::path;

namespace engine {

path keptManifestOf(const path& folder) {
  // For games/core this gives games/.core.manifest; the folder needs at least one component, as
  // back() has no meaning on an empty list.
  return folder.parent_path() / path::fromAbstractPath("." + folder.components.back() + ".manifest");
}

std::optional<KeptManifest> readKeptManifest(const brelin::filesystem::base_filesystem& fs, const path& folder) {
  std::error_code ec;
  KeptManifest kept;
  kept.bytes = fs.read_regular_file(keptManifestOf(folder), keptManifestLimit, true, ec);
  // An empty file counts as no copy.
  if (ec || kept.bytes.empty()) return std::nullopt;
  kept.sha1 = sha1(kept.bytes);
  return kept;
}

bool writeKeptManifest(const brelin::filesystem::base_filesystem& fs, const path& folder, std::string_view bytes,
                       std::error_code& ec) {
  const path file = keptManifestOf(folder);
  path temporary = file;
  temporary.components.back() += ".tmp";
  // A temporary a killed run left would stop the new one from being made.
  std::error_code ignored;
  fs.remove(temporary, ignored);
  return fs.replace_file(file, temporary, bytes, ec);
}

}  // namespace engine
