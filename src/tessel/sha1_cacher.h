// Remembers the SHA-1 of files by path, last-write time and size, so that an inspection
// hashes only what changed. In-memory, or persistent: loaded from a text file when made,
// written back (atomically, through "<file>_tmp", made afresh) when destroyed. getHash may
// run on many threads at once; the lock guards only the map, never the hashing.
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
    Time time;
    std::int64_t size = unknownSize;  // a line of the older form carries none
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

  // The SHA-1 of the file at `file`, from the entry under `key` when its time is the file's.
  std::string getHash(const brelin::filesystem::path& file, const brelin::filesystem::path& key);
  // The same, trusting the entry only when its size is `size` too (what an inspection asks).
  std::string getHash(const brelin::filesystem::path& file, const brelin::filesystem::path& key, std::uint64_t size);
  // The SHA-1 under `key` when its entry was made for a file of this time and this size (an
  // entry without a size never matches), else empty. Reads no file.
  std::string knownHash(const brelin::filesystem::path& key, Time time, std::uint64_t size) const;
  // Hashes the file at `file` and records it under `key` with the time and size read before.
  std::string hashFile(const brelin::filesystem::path& file, const brelin::filesystem::path& key, Time time,
                       std::uint64_t size);
  // Records what is known of a file without hashing it (a file just written and verified).
  void remember(const brelin::filesystem::path& key, std::string sha1, Time time, std::uint64_t size);
  // Writes the cache file now (the persistent form only) unless it holds what was loaded;
  // failures keep the old file.
  void saveNow();

  // A copy of the entries, for inspection.
  Map entries() const;

 private:
  void load();
  std::string hashWith(const brelin::filesystem::path& file, const brelin::filesystem::path& key,
                       std::int64_t size);

  bool persistent_;
  const brelin::filesystem::base_filesystem& fs_;
  brelin::filesystem::path cacheFile_;
  mutable std::mutex mutex_;
  Map map_;
  bool changed_ = true;  // since the cache file was read whole
};
