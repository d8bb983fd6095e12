#include "tessel/sha1_cacher.h"

#include <cctype>
#include <sstream>

#include "codec/sha1.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "tessel/manifests.h"

using brelin::filesystem::path;

Sha1Cacher::Sha1Cacher(const brelin::filesystem::base_filesystem& fs) : persistent_(false), fs_(fs) {}

Sha1Cacher::Sha1Cacher(const brelin::filesystem::base_filesystem& fs, const path& cacheFile)
    : persistent_(true), fs_(fs), cacheFile_(cacheFile) {
  load();
}

Sha1Cacher::~Sha1Cacher() { saveNow(); }

namespace {

using Micros = std::chrono::microseconds;

Sha1Cacher::Time microsecondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<Micros>(t);
}

// One line of the cache file: key, separator, hash, one space, the last write in
// microseconds, then, each after one space, the size in bytes, the inode and the last change
// in microseconds. Lines written before sizes were kept end at the time, lines written before
// identities were kept end at the size. Nothing else may follow.
bool parseLine(std::string_view line, path& key, Sha1Cacher::Entry& entry) {
  const std::size_t at = line.find(Sha1Cacher::separator);
  if (at == std::string_view::npos) return false;
  key = path::fromAbstractPath(std::string(line.substr(0, at)));
  std::istringstream rest(std::string(line.substr(at + Sha1Cacher::separator.size())));
  long long micros = 0;
  if (!(rest >> entry.sha1 >> micros)) return false;
  entry.time = Sha1Cacher::Time(Micros(micros));
  // A further field: one space, then digits.
  const auto next = [&rest](auto& value) {
    return rest.get() == ' ' && std::isdigit(rest.peek()) && static_cast<bool>(rest >> value);
  };
  const auto ended = [&rest] { return rest.peek() == std::char_traits<char>::eof(); };
  if (ended()) return true;
  long long size = 0;
  if (!next(size)) return false;
  entry.size = size;
  if (ended()) return true;
  unsigned long long inode = 0;
  long long changed = 0;
  if (!next(inode) || !next(changed) || inode == 0) return false;
  entry.inode = inode;
  entry.changed = Sha1Cacher::Time(Micros(changed));
  return ended();
}

bool describes(const Sha1Cacher::Entry& entry, const brelin::filesystem::file_details& details) {
  return entry.identifies() && entry.inode == details.inode && entry.size == static_cast<std::int64_t>(details.size) &&
         entry.time == microsecondsOf(details.modified) && entry.changed == microsecondsOf(details.changed);
}

}  // namespace

void Sha1Cacher::load() {
  std::error_code ec;
  const std::string text = fs_.read_regular_file(cacheFile_, maxFileSize, true, ec);
  if (ec) {
    // Without the cache every file is hashed again: slower, never wrong.
    if (ec != std::errc::no_such_file_or_directory) {
      REPORT_CRUMB(File, Warning) << "Not using the SHA-1 cache " << cacheFile_ << ": "
                                  << brelin::filesystem::describe_refusal(ec)
                                  << (ec == std::errc::file_too_large ? " (" + std::to_string(maxFileSize) + " bytes)"
                                                                      : "");
    }
    return;
  }

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;

    path key;
    Entry entry;
    if (!parseLine(line, key, entry)) {
      map_.clear();
      sentry::logBreadCrumb(sentry::details::Severity::Error, __FILE__, __LINE__, sentry::details::Category::File,
                            "default")
          << logging::log(logging::Severity::Error, __FILE__, __LINE__) << "Error reading cached SHA-1: " << line;
      // The line above is this event's log line.
      sentry::logMessage(sentry::details::Severity::Error, __FILE__, __LINE__) << "Failed to read sha1 line";
      return;
    }
    map_[key] = std::move(entry);
  }
  changed_ = false;
}

std::string Sha1Cacher::getHash(const path& file, const path& key) {
  std::error_code ec;
  const brelin::filesystem::file_details details = fs_.symlink_details(file, ec);
  if (ec || details.type == brelin::filesystem::file_type::not_found) return {};
  if (std::string known = knownHash(key, details); !known.empty()) return known;
  return hashFile(file, key, details);
}

std::string Sha1Cacher::knownHash(const path& key, const brelin::filesystem::file_details& details) const {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(key);
  if (it == map_.end() || !describes(it->second, details)) return {};
  return it->second.sha1;
}

std::string Sha1Cacher::hashFile(const path& file, const path& key, const brelin::filesystem::file_details& details) {
  std::string hash = SHA1::from_file(fs_, file);
  // The entry vouches for the bytes just read, which may be only in memory yet (a file
  // rewritten in place a moment ago): they go to the disk first, or no entry is made.
  std::error_code ec;
  if (persistent_ && !fs_.sync(file, ec)) return hash;
  remember(key, hash, details);
  return hash;
}

void Sha1Cacher::remember(const path& key, std::string sha1, const brelin::filesystem::file_details& details) {
  std::lock_guard lock(mutex_);
  map_[key] = {std::move(sha1), microsecondsOf(details.modified), static_cast<std::int64_t>(details.size),
               details.inode, microsecondsOf(details.changed)};
  changed_ = true;
}

void Sha1Cacher::saveNow() {
  if (!persistent_) return;
  std::lock_guard lock(mutex_);
  if (!changed_) return;
  std::string text;
  for (const auto& [key, entry] : map_) {
    text += key.toAbstractPath();
    text += separator;
    text += entry.sha1;
    text += ' ';
    text += std::to_string(entry.time.time_since_epoch().count());
    if (entry.size != unknownSize) {
      text += ' ';
      text += std::to_string(entry.size);
    }
    if (entry.identifies()) {
      text += ' ';
      text += std::to_string(entry.inode);
      text += ' ';
      text += std::to_string(entry.changed.time_since_epoch().count());
    }
    text += '\n';
  }
  // Made afresh: whatever was left at the temporary name (a link, say) is not written through.
  const path temporary = path::fromAbstractPath(cacheFile_.toAbstractPath() + "_tmp");
  std::error_code ec;
  if (fs_.replace_file(cacheFile_, temporary, text, ec)) changed_ = false;
}

Sha1Cacher::Map Sha1Cacher::entries() const {
  std::lock_guard lock(mutex_);
  return map_;
}
