// Prints the SHA-1 of a file as sha1sum does, through SHA1::from_file.
#include <iostream>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_sha1_file FILE\n";
    return 2;
  }
  const brelin::filesystem::posix_filesystem fs;
  std::cout << SHA1::from_file(fs, brelin::filesystem::path::fromUnixyPath(argv[1])) << "  " << argv[1] << "  ("
            << SHA1::implementation() << ")\n";
  return 0;
}
