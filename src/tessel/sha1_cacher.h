// Remembers the SHA-1 of files by path and last-write time, so that an inspection hashes
// only what changed. In-memory, or persistent: loaded from a text file when made, written
// back (atomically, through "<file>_tmp") when destroyed. getHash may run on many threads
// at once; the lock guards only the map, never the hashing.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fs/filesystem.h"

class Sha1Cacher {
 public:
  using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
  using Map = std::map<brelin::filesystem::path, std::pair<std::string, Time>, brelin::filesystem::fast_path_compare>;

  static constexpr std::string_view separator = " /#// ";

  explicit Sha1Cacher(const brelin::filesystem::base_filesystem& fs);
  // Loading never fails the construction: a missing, unreadable or malformed file leaves
  // an empty cache (a malformed line is logged and reported).
  Sha1Cacher(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& cacheFile);
  ~Sha1Cacher();
  Sha1Cacher(const Sha1Cacher&) = delete;
  Sha1Cacher& operator=(const Sha1Cacher&) = delete;

  // The SHA-1 of the file at `file`, from the entry under `key` when its time is the file's.
  std::string getHash(const brelin::filesystem::path& file, const brelin::filesystem::path& key);
  // Writes the cache file now (the persistent form only); failures keep the old file.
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
};
