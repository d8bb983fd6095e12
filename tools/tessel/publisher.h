// The publisher's three jobs over a static distribution tree DIST that any web server serves
// as it is:
//   DIST/blobs/<sha1>        every content once, named by its SHA-1
//   DIST/blobs/<sha1>.lzma   its LZMA-alone copy, where that is smaller (or always)
//   DIST/manifests/<sha1>.json   release manifests, named by their own SHA-1
//   DIST/<path of the product-manifest URL>   product manifests, one per channel
// Each job prints what it did and returns a process exit status; errors name what is wrong.
#pragma once

#include <string>

enum class LzmaMode { Auto, Always, Never };

struct ReleaseOptions {
  std::string folder;
  std::string dist;
  std::string baseUrl;
  LzmaMode lzma = LzmaMode::Auto;
};

struct PublishOptions {
  std::string dist;
  std::string component;
  std::string version;
  std::string manifest;  // URL of a release manifest in DIST, or the manifest file itself
  std::string baseUrl;   // needed when `manifest` is a file
  std::string channel = "release";
  unsigned int group = 0;
  int progress = 100;
};

int releaseFolder(const ReleaseOptions& options);
int publishRelease(const PublishOptions& options);
int verifyTree(const std::string& dist);

// The file inside DIST that a URL of the tree names (its path part), or empty.
std::string fileForUrl(const std::string& dist, const std::string& url);

// A whole file's bytes; empty when it cannot be read.
std::string readAll(const std::string& file);
