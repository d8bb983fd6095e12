// SHA-1 (FIPS 180-4) as 40 lower-case hexadecimal digits, the form in which manifests,
// caches and download checks compare contents. Incremental: update() in pieces of any size,
// final() gives the digest and resets the object. No failure path: unreadable input simply
// contributes no bytes. One object belongs to one thread.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "fs/filesystem.h"

class SHA1 {
 public:
  SHA1();

  void reset();
  void update(const std::string& s);
  void update(std::istream& is);
  // Does nothing for a null pointer or a length of 0.
  void update(const void* data, unsigned long len);
  std::string final();

  static std::string from_stream(std::istream& is);
  static std::string from_string(const std::string& s);
  // Reads through the filesystem seam, as a regular file of any owner (a pipe or a device
  // is never read, nor a link followed); the digest of empty input when it cannot be opened.
  static std::string from_file(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file);

  // Which compression function this machine uses: "x86-sha" or "portable".
  static const char* implementation();

 private:
  std::uint32_t digest_[5];
  unsigned char pending_[64];
  std::size_t pendingSize_ = 0;
  std::uint64_t transforms_ = 0;
};

std::string sha1(const std::string& s);

namespace sha1_detail {
// The compression function over whole 64-byte blocks, in both forms, for tests and benchmarks.
void compressPortable(std::uint32_t state[5], const unsigned char* blocks, std::size_t count);
bool hasShaExtensions();
void compressShaExtensions(std::uint32_t state[5], const unsigned char* blocks, std::size_t count);
// Selects a form for the rest of the process (true: the SHA extensions, when present).
void useShaExtensions(bool enable);
}  // namespace sha1_detail
