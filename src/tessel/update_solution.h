// What turns one release of a component folder into another: the downloads that fill the
// staging folder and the ordered file operations. A pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/path.h"
#include "tessel/release.h"

namespace tessel {

struct update_operation {
  enum Type : std::int32_t {
    CopyFile = 0,
    DeleteFile = 1,
    Mklink = 2,
    Mkdir = 3,
    Rmdir = 4,
    SetPermissions = 5,
    Decompress = 6,
  };

  static constexpr std::uint32_t noDownload = ~std::uint32_t{0};

  Type type = CopyFile;
  // CopyFile and Decompress take the staged file of a download, which the solution works out
  // from `download` (update_solution::sourceOf) rather than keeping a path per file; `source`
  // is then empty. It names the staged file itself only where no download stages it.
  brelin::filesystem::path source;
  brelin::filesystem::path destination;
  bool executable = false;
  std::uint32_t download = noDownload;  // CopyFile, Decompress: the index of the download taken

  bool operator==(const update_operation&) const = default;
};

// The word the executor logs for an operation kind.
const char* operationName(update_operation::Type type);

// Where the bytes go is the caller's: for an update, the staged file of its content
// (update_solution::stagedFileOf). Its texts are views into the file entry and the source it
// was made from: a solution is read while the target release it was computed from lives.
struct download_operation {
  download_operation(const file_entry& file, const source_view& source);
  // Of a content with that SHA-1 and that size once decoded.
  download_operation(std::string_view contentSha1, std::uint64_t contentSize, const source_view& source);

  CompressionType compression;
  std::string_view sha1;           // of the content once decoded
  std::string_view download_sha1;  // of the bytes as downloaded
  std::string_view url;
  std::uint64_t size;
  std::uint64_t content_size;  // of the content once decoded
};

struct update_solution {
  bool valid = false;
  std::vector<update_operation> operations;
  std::vector<download_operation> downloads;
  brelin::filesystem::path staging;  // the folder staged files are named in, by content SHA-1

  // Staging folder / content SHA-1 of that download.
  brelin::filesystem::path stagedFileOf(std::size_t download) const;
  // The first path operand of an operation: for CopyFile and Decompress the staged file taken.
  brelin::filesystem::path sourceOf(const update_operation& op) const;
};

update_solution computeUpdateSolution(const brelin::filesystem::path& stagingFolder, const release& current,
                                      const release& target);

}  // namespace tessel
