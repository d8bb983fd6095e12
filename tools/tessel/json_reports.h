// The objects that `--json` prints on standard output for a CI job: one object per run,
// written by the JSON mapping (members in byte order of their names; a member that is
// absent or null is left out). Problems are the texts the command prints on standard
// error, escaped as they are there. The same objects are described in each command's help.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "reflection/json.h"
#include "reflection/registry.h"
#include "tessel/manifests.h"

namespace publisher {

// tessel release: the release manifest written ("url", "sha1", "size"; absent when none was),
// what the folder holds and what the run stored.
struct ReleaseReport : reflection::ReflectedStruct {
  std::optional<tessel::Downloadable> manifest;
  unsigned long long files = 0;
  unsigned long long folders = 0;
  unsigned long long links = 0;
  unsigned long long followedLinks = 0;  // links published as what they lead to
  unsigned long long bytes = 0;          // of the files
  unsigned long long contents = 0;       // different contents among the files
  unsigned long long contentBytes = 0;
  unsigned long long stored = 0;         // raw copies written by this run
  unsigned long long lzmaCopies = 0;     // LZMA copies written by this run
  unsigned long long chunkedCopies = 0;  // chunked copies written by this run
  std::vector<std::string> problems;

  static void reflect(reflection::StructBuilder<ReleaseReport>& b) {
    b.field(&ReleaseReport::manifest, "manifest");
    b.field(&ReleaseReport::files, "files");
    b.field(&ReleaseReport::folders, "folders");
    b.field(&ReleaseReport::links, "links");
    b.field(&ReleaseReport::followedLinks, "followedLinks");
    b.field(&ReleaseReport::bytes, "bytes");
    b.field(&ReleaseReport::contents, "contents");
    b.field(&ReleaseReport::contentBytes, "contentBytes");
    b.field(&ReleaseReport::stored, "stored");
    b.field(&ReleaseReport::lzmaCopies, "lzmaCopies");
    b.field(&ReleaseReport::chunkedCopies, "chunkedCopies");
    b.field(&ReleaseReport::problems, "problems");
  }
};

// tessel list: one release of a product manifest, as the launchers see it. The sizes are
// absent when its release manifest could not be read.
struct ListedRelease : reflection::ReflectedStruct {
  std::string component;
  std::string version;
  unsigned int group = 0;
  int progress = 0;
  std::optional<unsigned long long> files;
  std::optional<unsigned long long> size;      // of the files
  std::optional<unsigned long long> download;  // each content once, by its cheapest download
  std::string manifest;                        // the release manifest's URL

  static void reflect(reflection::StructBuilder<ListedRelease>& b) {
    b.field(&ListedRelease::component, "component");
    b.field(&ListedRelease::version, "version");
    b.field(&ListedRelease::group, "group");
    b.field(&ListedRelease::progress, "progress");
    b.field(&ListedRelease::files, "files");
    b.field(&ListedRelease::size, "size");
    b.field(&ListedRelease::download, "download");
    b.field(&ListedRelease::manifest, "manifest");
  }
};

// tessel list: one product manifest of the family, its releases newest first. "channel" is
// the channel's name ("release" for the product manifest itself), absent for a channel
// whose name was not among those tried; "valid" is false when it could not be read.
struct ListedProduct : reflection::ReflectedStruct {
  std::optional<std::string> channel;
  std::string url;
  std::string path;  // in the tree
  bool valid = false;
  std::vector<ListedRelease> releases;

  static void reflect(reflection::StructBuilder<ListedProduct>& b) {
    b.field(&ListedProduct::channel, "channel");
    b.field(&ListedProduct::url, "url");
    b.field(&ListedProduct::path, "path");
    b.field(&ListedProduct::valid, "valid");
    b.field(&ListedProduct::releases, "releases");
  }
};

struct ListReport : reflection::ReflectedStruct {
  std::vector<ListedProduct> products;
  std::vector<std::string> problems;

  static void reflect(reflection::StructBuilder<ListReport>& b) {
    b.field(&ListReport::products, "products");
    b.field(&ListReport::problems, "problems");
  }
};

// tessel verify: what was checked, every problem (the tree is sound when there is none),
// the orphans that 'tessel gc' would remove, and with --public-key a line per sound signature.
struct VerifyReport : reflection::ReflectedStruct {
  unsigned long long releaseManifests = 0;
  unsigned long long productManifests = 0;
  unsigned long long filesChecked = 0;
  std::vector<std::string> problems;
  std::vector<std::string> orphans;
  std::vector<std::string> signatures;

  static void reflect(reflection::StructBuilder<VerifyReport>& b) {
    b.field(&VerifyReport::releaseManifests, "releaseManifests");
    b.field(&VerifyReport::productManifests, "productManifests");
    b.field(&VerifyReport::filesChecked, "filesChecked");
    b.field(&VerifyReport::problems, "problems");
    b.field(&VerifyReport::orphans, "orphans");
    b.field(&VerifyReport::signatures, "signatures");
  }
};

// Prints `report` on standard output as one JSON object.
template <typename T>
void printJson(const T& report) {
  reflection::registerType<T>();
  std::cout << reflection::json::toStyledText(reflection::json::serialize(report)) << "\n";
}

}  // namespace publisher
