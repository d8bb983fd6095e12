// The hints of a release: one small text object beside its release manifest, named from
// the manifest's URL (so from its SHA-1), that says which patches exist and which
// compressed copies of the manifest itself. A hint only: whatever it offers is checked
// like any other download (the target's SHA-1 and size), and a missing or unreadable hints
// object means that nothing is offered. Text, one entry per line, sorted, so that a
// publisher that makes it again writes the same bytes:
//   blockvale-hints 1
//   patch <base sha1> <target sha1> <size>   a patch from base to target
//   zstd <sha1> <size>                       a zstd copy of the release manifest
// Lines of another kind are skipped (later publishers may offer more). Values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace patches {

struct PatchOffer {
  std::string base;    // SHA-1 of the file the patch applies to
  std::string target;  // SHA-1 of what it gives
  std::uint64_t size = 0;
  auto operator<=>(const PatchOffer&) const = default;
};

struct CopyOffer {
  std::string sha1;  // of the content the copy decodes to
  std::uint64_t size = 0;
  auto operator<=>(const CopyOffer&) const = default;
};

struct Hints {
  std::vector<PatchOffer> patches;
  std::vector<CopyOffer> zstdCopies;

  // The patch from `base` to `target`, or null.
  const PatchOffer* patch(std::string_view base, std::string_view target) const;
  const CopyOffer* zstdCopy(std::string_view sha1) const;
};

// A hints object larger than this is not one.
inline constexpr std::uint64_t hintsLimit = 16u << 20;

// Sorted, each entry once. REQUIRES: SHA-1s of 40 lower-case hexadecimal digits.
std::string serializeHints(Hints hints);
// The hints, or none with the reason in `error`.
std::optional<Hints> parseHints(std::string_view text, std::string& error);

// Where things lie, derived from URLs (or tree paths) the reader already has: the hints of
// a release beside its manifest; a patch beside its target's raw copy (or beside the
// manifest, for a patch of the manifest); the zstd copy of a manifest beside it.
inline std::string hintsOf(const std::string& manifest) { return manifest + ".hints"; }
inline std::string patchOf(const std::string& target, std::string_view baseSha1) {
  return target + ".from-" + std::string(baseSha1) + ".zpatch";
}
inline std::string zstdCopyOf(const std::string& manifest) { return manifest + ".zst"; }

}  // namespace patches
