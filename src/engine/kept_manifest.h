// The release manifest a component was installed from, kept beside its folder as the SHA-1
// cache is (".<folder>.manifest"), so that the next update can fetch the next release
// manifest as a patch from it. Written once an update is done; a copy that is stale (a run
// killed just after its exchange), damaged or missing is only a base that no patch fits, and
// the manifest comes whole. Only manifests up to a bound are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/filesystem.h"

namespace engine {

// Where the manifest of the component folder `folder` is kept.
brelin::filesystem::path keptManifestOf(const brelin::filesystem::path& folder);
// A manifest larger than this is not kept: its patch would save little beside its contents.
inline constexpr std::uint64_t keptManifestLimit = 16u << 20;

struct KeptManifest {
  std::string bytes;
  std::string sha1;
};

// The copy kept for `folder`: a regular file of ours, within the bound; none otherwise.
std::optional<KeptManifest> readKeptManifest(const brelin::filesystem::base_filesystem& fs,
                                             const brelin::filesystem::path& folder);
// Replaces the copy kept for `folder` through a new temporary file; false (with `ec`) when it
// could not, and nothing half-written is left.
bool writeKeptManifest(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder,
                       std::string_view bytes, std::error_code& ec);

}  // namespace engine
