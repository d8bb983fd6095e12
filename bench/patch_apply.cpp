// Applies a patch to its base as the launcher does (the base mapped, the patch streamed
// through PatchDecoder in network-sized pieces) and writes the result.
//   bench_patch_apply BASE PATCH SIZE OUT
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fs/posix_filesystem.h"
#include "patches/patch_decoder.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: bench_patch_apply BASE PATCH SIZE OUT\n";
    return 2;
  }
  const brelin::filesystem::posix_filesystem filesystem;
  std::error_code ec;
  const auto base = filesystem.map_file(brelin::filesystem::path::fromUnixyPath(argv[1]), ~0ull, ec);
  if (!base) {
    std::cerr << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  patches::PatchDecoder decoder(base->bytes(), std::stoull(argv[3]), [&](std::string_view bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  });
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0 && !decoder.write({buffer.data(), static_cast<std::size_t>(in.gcount())})) break;
  }
  if (!decoder.finish()) {
    std::cerr << argv[2] << " " << decoder.error() << "\n";
    return 1;
  }
  return 0;
}
