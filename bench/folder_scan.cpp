// Inspects a folder as the updater does before an update and prints what it found.
#include <iostream>

#include "fs/posix_filesystem.h"
#include "tessel/release.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_inspect DIR\n";
    return 2;
  }
  brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  const tessel::release r =
      tessel::release::fromInspectedFolder(fs, brelin::filesystem::path::fromUnixyPath(argv[1]), ec);
  std::uint64_t bytes = 0;
  for (const auto& [p, f] : r.files) bytes += f.size;
  std::cout << (r.valid ? "valid" : "INVALID") << ": " << r.files.size() << " files, " << r.directories.size()
            << " folders, " << r.links.size() << " links, " << bytes << " bytes\n";
  return r.valid ? 0 : 1;
}
