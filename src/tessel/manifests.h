// The documents of the distribution service: the product manifest (per component, the
// releases and who is offered each) and the release manifest (every file, folder and link
// of one release). Reading rejects a document with any problem and logs every problem;
// release selection picks the release for this client; channel URLs derive from the
// build's manifest URL.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fs/filesystem.h"
#include "reflection/parse_context.h"
#include "reflection/registry.h"

namespace tessel {

REFLECTED_ENUM(SourceType, int, File = 0, Directory = 1, Link = 2);
REFLECTED_ENUM(CompressionType, int, Raw = 0, Lzma = 1, Unknown = 2);

enum class SelectionStrategy : int { StableVersions = 0, Snapshots = 1, ControlledExperiment = 2 };

struct Downloadable : reflection::ReflectedStruct {
  std::string sha1;
  unsigned long long size = 0;
  std::string url;
  static void reflect(reflection::StructBuilder<Downloadable>& b) {
    b.field(&Downloadable::sha1, "sha1");
    b.field(&Downloadable::size, "size");
    b.field(&Downloadable::url, "url");
  }
};

struct SourceEntry : reflection::ReflectedStruct {
  std::map<std::string, Downloadable> downloads;  // "raw", "lzma"
  std::optional<std::string> target;
  bool executable = false;
  SourceType type = SourceType::File;
  static void reflect(reflection::StructBuilder<SourceEntry>& b) {
    b.field(&SourceEntry::downloads, "downloads");
    b.field(&SourceEntry::target, "target");
    b.field(&SourceEntry::executable, "executable");
    b.field(&SourceEntry::type, "type");
  }
};

struct ReleaseManifest : reflection::ReflectedStruct {
  std::map<std::string, SourceEntry> files;  // keyed by the Unix-like relative path
  static void reflect(reflection::StructBuilder<ReleaseManifest>& b) { b.field(&ReleaseManifest::files, "files"); }
};

struct Availability : reflection::ReflectedStruct {
  unsigned int group = 0;
  int progress = 0;  // per cent; 100 or more: everybody
  static void reflect(reflection::StructBuilder<Availability>& b) {
    b.field(&Availability::group, "group");
    b.field(&Availability::progress, "progress");
  }
};

struct ReleaseVersion : reflection::ReflectedStruct {
  std::string name;
  std::string released;
  static void reflect(reflection::StructBuilder<ReleaseVersion>& b) {
    b.field(&ReleaseVersion::name, "name");
    b.field(&ReleaseVersion::released, "released");
  }
};

struct Release : reflection::ReflectedStruct {
  Availability availability;
  Downloadable manifest;
  ReleaseVersion version;
  static void reflect(reflection::StructBuilder<Release>& b) {
    b.field(&Release::availability, "availability");
    b.field(&Release::manifest, "manifest");
    b.field(&Release::version, "version");
  }
};

using ProductManifest = std::map<std::string, std::vector<Release>>;

struct product {
  ProductManifest releases;
  bool valid = false;
  // The SHA-256 of each release manifest, by URL, as a signed product manifest's signature
  // lists them; empty for an unsigned one.
  std::map<std::string, std::string> releaseManifestSha256;

  static product fromTesselManifest(const ProductManifest& releases);
  static product fromTesselManifestContents(const std::string& text);
  static product fromTesselManifestFile(const brelin::filesystem::base_filesystem& fs,
                                        const brelin::filesystem::path& file, std::error_code& ec);
};

// Registers the manifest types; call once at start-up before reading any manifest.
void init();

// Empty when the text has any problem; every problem is logged and reported as
// "Error parsing manifest: <location>: <message>".
template <typename T>
std::optional<T> readManifest(const std::string& text);

std::optional<ProductManifest> readProductManifest(const std::string& text);

// Logs every problem of a refused manifest as "Error parsing manifest: <location>: <message>"
// and reports it as an error event.
void reportManifestErrors(const reflection::json::ParseContext::Errors& errors);
std::optional<ReleaseManifest> readReleaseManifest(const std::string& text);

// The release this client takes, or null for an empty list.
const Release* selectSuitableRelease(const std::vector<Release>& releases, SelectionStrategy strategy,
                                     unsigned int clientGroup);

// The product-manifest URL of a channel other than "release".
std::string getManifestUrlForChannel(const std::string& product, const std::string& manifestUrl,
                                     const std::string& channel);

// The largest manifest file read from a disk, as large as the largest release manifest an
// update reads (a release of a million files takes about 250 MB).
inline constexpr std::size_t maxManifestFileBytes = 512u << 20;

}  // namespace tessel
