// The distribution tree that the publisher writes and any web server serves as it is:
//   DIST/blobs/<sha1>            every content once, named by its SHA-1
//   DIST/blobs/<sha1>.lzma       its LZMA-alone copy, where that is smaller (or always)
//   DIST/manifests/<sha1>.json   release manifests, named by their own SHA-1
//   DIST/<path of a product-manifest URL>   product manifests, one per channel
//   DIST/.tessel-lock            taken by every command that changes the tree
// Every file is written under a temporary name of its own ("<name>.tmp-<16 hex>") and
// renamed into place, so a served file is only ever whole. Folders are made without
// following links. All file access goes through the filesystem layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/filesystem.h"

namespace publisher {

namespace fs = brelin::filesystem;

inline constexpr std::string_view blobsFolder = "blobs";
inline constexpr std::string_view manifestsFolder = "manifests";
inline constexpr std::string_view lockName = ".tessel-lock";

// Where a URL written by the publisher points inside the tree: "blobs/<name>" for a
// content, "manifests/<name>" for a release manifest, whatever the host and prefix are;
// empty for any other URL.
std::optional<std::string> treeFileOfUrl(std::string_view url);

// Whether a name is one of our temporaries.
bool isTemporaryName(std::string_view name);

// The absolute, normalised form of a path (relative ones against the current folder).
fs::path absolutePath(const fs::base_filesystem& filesystem, const fs::path& p, std::error_code& ec);

// Makes `root / relative` a folder, one component at a time; an existing component must
// be a real folder, not a link or a file. `root` itself is made when missing.
bool makeFolders(const fs::base_filesystem& filesystem, const fs::path& root, const fs::path& relative,
                 std::string& error);

// A whole file of at most `limit` bytes; empty with `error` set otherwise.
std::optional<std::string> readBounded(const fs::base_filesystem& filesystem, const fs::path& file, std::uint64_t limit,
                                       std::string& error);

// A file being written under a temporary name beside its final one. The temporary is
// created exclusively (never an existing file or link) and removed unless commit() renamed it.
class AtomicFile {
 public:
  AtomicFile(const fs::base_filesystem& filesystem, fs::path target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool open(std::error_code& ec);
  bool write(const char* data, std::size_t size, std::error_code& ec);
  // Closes the temporary and renames it to the target.
  bool commit(std::error_code& ec);
  // Closes and removes the temporary.
  void discard();
  const fs::path& target() const { return target_; }

 private:
  const fs::base_filesystem& filesystem_;
  fs::path target_;
  fs::path temporary_;
  fs::file_handle handle_;
};

// Writes a whole file through AtomicFile; `error` names the file and the reason.
bool writeAtomically(const fs::base_filesystem& filesystem, const fs::path& target, std::string_view bytes,
                     std::string& error);

// "12.3 MB", "999 bytes".
std::string byteText(std::uint64_t bytes);

}  // namespace publisher
