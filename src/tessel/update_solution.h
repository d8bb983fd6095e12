// What turns one release of a component folder into another: the downloads that fill the
// staging folder and the ordered file operations. A pure function of its arguments.
#pragma once

#include <cstdint>
#include <string>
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

  Type type = CopyFile;
  brelin::filesystem::path source;
  brelin::filesystem::path destination;
  bool executable = false;

  bool operator==(const update_operation&) const = default;
};

// The word the executor logs for an operation kind.
const char* operationName(update_operation::Type type);

struct download_operation {
  download_operation(const file_entry& file, const source_entry& source, const brelin::filesystem::path& destination);

  CompressionType compression;
  std::string sha1;           // of the content once decoded
  std::string download_sha1;  // of the bytes as downloaded
  std::string url;
  std::uint64_t size;
  std::uint64_t content_size;  // of the content once decoded
  brelin::filesystem::path destination;  // staging folder / content SHA-1
};

struct update_solution {
  bool valid = false;
  std::vector<update_operation> operations;
  std::vector<download_operation> downloads;
};

update_solution computeUpdateSolution(const brelin::filesystem::path& stagingFolder, const release& current,
                                      const release& target);

}  // namespace tessel
