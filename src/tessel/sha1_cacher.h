// Remembers the SHA-1 of files by path and identity (inode, last write, last change, size),
// so that an inspection hashes only what changed: a file rewritten in place with its old time
// put back still shows a new change time. In-memory, or persistent: loaded from a text file
// when made, written back when destroyed (replace_file, through "<file>_tmp"); it vouches
// only for bytes on the disk. Lines of older forms, which lack the identity, are
// read but never trusted. getHash may run on many threads at once; the lock guards only the
// map, never the hashing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fs/filesystem.h"

class Sha1Cacher {
 public:
  using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
  static constexpr std::int64_t unknownSize = -1;
  struct Entry {
    std::string sha1;
    Time time;                        // last write
    std::int64_t size = unknownSize;  // lines of older forms carry none
    std::uint64_t inode = 0;          // 0: not recorded (lines of older forms)
    Time changed{};                   // last change of the inode
    // Whether the entry identifies one file's state, so that it may be trusted.
    bool identifies() const { return size != unknownSize && inode != 0; }
  };
  using Map = std::map<brelin::filesystem::path, Entry, brelin::filesystem::fast_path_compare>;

  static constexpr std::string_view separator = " /#// ";
  // The largest cache file read: a million files at 256 bytes a line. A larger one is not
  // used (every file is hashed again).
  static constexpr std::size_t maxFileSize = 256u << 20;

  explicit Sha1Cacher(const brelin::filesystem::base_filesystem& fs);
  // Loading never fails the construction: a missing, unreadable or malformed file leaves
  // an empty cache (a malformed line is logged and reported).
  Sha1Cacher(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& cacheFile);
  ~Sha1Cacher();
  Sha1Cacher(const Sha1Cacher&) = delete;
  Sha1Cacher& operator=(const Sha1Cacher&) = delete;

  // The SHA-1 of the file at `file`, from the entry under `key` when it identifies the file
  // as it is now, else hashed and recorded; empty when the file is not there.
  std::string getHash(const brelin::filesystem::path& file, const brelin::filesystem::path& key);
  // The SHA-1 under `key` when its entry identifies the file described by `details` (from
  // symlink_details), else empty. Reads no file.
  std::string knownHash(const brelin::filesystem::path& key, const brelin::filesystem::file_details& details) const;
  // Hashes the file at `file` and records it under `key` as `details` (read before) describe
  // it; the persistent form first syncs the file, and records nothing when that fails.
  std::string hashFile(const brelin::filesystem::path& file, const brelin::filesystem::path& key,
                       const brelin::filesystem::file_details& details);
  // Records what is known of a file without hashing it: a file just written, verified and
  // synced, whose bytes are on the disk.
  void remember(const brelin::filesystem::path& key, std::string sha1, const brelin::filesystem::file_details& details);
  // Writes the cache file now (the persistent form only) unless it holds what was loaded;
  // failures keep the old file.
  void saveNow();

  // A copy of the entries, for inspection.
  Map entries() const;

 private:
  void load();

  bool persistent_;
  const brelin::filesystem::base_filesystem& fs_;
  brelin::filesystem::path cacheFile_;
  mutable std::mutex mutex_;
  Map map_;
  bool changed_ = true;  // since the cache file was read whole
};
