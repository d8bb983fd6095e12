// Decodes an LZMA-alone file through LZMADecoder and prints the decoded size.
#include <fstream>
#include <iostream>
#include <vector>

#include "codec/lzma_decoder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_lzma_decode FILE\n";
    return 2;
  }
  std::uint64_t decoded = 0;
  LZMADecoder decoder([&](std::string_view chunk) {
    decoded += chunk.size();
    return true;
  });
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> buffer(1 << 16);  // the size of a network transfer's pieces
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0 && !decoder.write(buffer.data(), static_cast<unsigned long>(in.gcount()))) return 1;
  }
  if (!decoder.finish()) return 1;
  std::cout << decoded << " bytes\n";
  return 0;
}
