// The SHA-1 cache file, loaded as the persistent cache does.
#include <unistd.h>

#include <fstream>

#include "fs/posix_filesystem.h"
#include "fuzz_support.h"
#include "tessel/sha1_cacher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzSetUp();
  static const std::string file = "/tmp/blockvale-fuzz-cache-" + std::to_string(::getpid());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  brelin::filesystem::posix_filesystem fs;
  Sha1Cacher cache(fs, brelin::filesystem::path::fromUnixyPath(file));
  for (const auto& [key, entry] : cache.entries()) {
    (void)key;
    (void)entry;
  }
  // The destructor writes the cache back: a loaded cache writes what it read.
  return 0;
}
