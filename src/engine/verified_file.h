// One content's file, made from its bytes in whatever order they come: each piece is written
// at its offset (pwrite: several threads may write different parts at once) and hashed in
// order, from the bytes in memory when they come in order, read back from the file only when
// they came ahead of the hash. No byte past the content's size is taken. The verdict: every
// byte there, and the size and SHA-1 the content must have. write() from any thread; the
// rest from one strand (or thread) at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine/content_check.h"
#include "fs/filesystem.h"

namespace engine {

class VerifiedFile {
 public:
  VerifiedFile(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path file, ExpectedContent expected,
               bool executable = false);
  ~VerifiedFile() { close(); }
  VerifiedFile(const VerifiedFile&) = delete;
  VerifiedFile& operator=(const VerifiedFile&) = delete;

  const brelin::filesystem::path& path() const { return file_; }
  const ExpectedContent& expected() const { return check_.expected(); }

  // A new file, whatever was there before.
  bool create();
  // The file an earlier run left: its first `kept` bytes count, read back when hashed.
  bool openKept(std::uint64_t kept);
  // Empty again, for an attempt from the first byte (the file made anew).
  bool restart();
  // Nothing hashed any more: the bytes come again from the first, written over those there.
  void forget();

  // Any thread: `size` bytes at `offset`. False once the file has failed (error() says why).
  bool write(std::uint64_t offset, const char* data, std::size_t size);
  // The bytes [offset, offset + size) are written: hashed now, from `data`, when they are the
  // next, else remembered and read back once the hash reaches them (`data` may be null).
  void hash(std::uint64_t offset, const char* data, std::size_t size);
  // The next bytes in order: written and hashed.
  bool append(const char* data, std::size_t size);
  std::uint64_t hashed() const { return check_.count(); }
  // Reads `size` bytes at `offset` of what is written (to name a damaged chunk, say).
  bool readBack(std::uint64_t offset, char* out, std::size_t size);

  // No error when every byte is there and the content is what it must be; ContentError::longer
  // or ::different, or the first error of the file otherwise. Judged once: later calls give
  // the same; the file stays open.
  std::error_code verdict();
  // The verdict, and the file closed (an error of closing it fails it too).
  std::error_code finish();
  // The SHA-1 of the bytes, once finish() compared them.
  const std::string& receivedSha1() const { return check_.received(); }
  bool failed() const { return failed_; }
  std::error_code error() const;
  void close();

 private:
  bool fail(std::error_code ec);
  // Hashes what was written ahead of the hash and is now next.
  void catchUp();

  const brelin::filesystem::base_filesystem& fs_;
  const brelin::filesystem::path file_;
  const bool executable_;
  brelin::filesystem::file_handle handle_;
  ContentCheck check_;
  std::map<std::uint64_t, std::uint64_t> ahead_;  // written beyond the hash: begin -> end
  std::vector<char> readBack_;
  std::atomic<bool> failed_{false};
  bool judged_ = false;
  std::error_code verdict_;
  mutable std::mutex errorMutex_;
  std::error_code error_;
};

}  // namespace engine
