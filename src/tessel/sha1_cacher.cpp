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

// One line of the cache file: key, separator, hash, one space, microseconds, and then one
// space and the size in bytes (lines written before sizes were kept end at the time).
// Nothing else may follow.
bool parseLine(std::string_view line, path& key, std::string& hash, long long& micros, long long& size) {
  const std::size_t at = line.find(Sha1Cacher::separator);
  if (at == std::string_view::npos) return false;
  key = path::fromAbstractPath(std::string(line.substr(0, at)));
  std::istringstream rest(std::string(line.substr(at + Sha1Cacher::separator.size())));
  if (!(rest >> hash >> micros)) return false;
  size = Sha1Cacher::unknownSize;
  if (rest.peek() == std::char_traits<char>::eof()) return true;
  if (rest.get() != ' ' || !std::isdigit(rest.peek()) || !(rest >> size)) return false;
  return rest.peek() == std::char_traits<char>::eof();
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
                                  << (ec == std::errc::file_too_large ? " (" + std::to_string(maxFileSize) + " bytes)" : "");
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
    std::string hash;
    long long micros = 0;
    long long size = unknownSize;
    if (!parseLine(line, key, hash, micros, size)) {
      map_.clear();
      sentry::logBreadCrumb(sentry::details::Severity::Error, __FILE__, __LINE__, sentry::details::Category::File,
                            "default")
          << logging::log(logging::Severity::Error, __FILE__, __LINE__) << "Error reading cached SHA-1: " << line;
      // The line above is this event's log line.
      sentry::logMessage(sentry::details::Severity::Error, __FILE__, __LINE__) << "Failed to read sha1 line";
      return;
    }
    map_[key] = {std::move(hash), Time(std::chrono::microseconds(micros)), size};
  }
  changed_ = false;
}

std::string Sha1Cacher::getHash(const path& file, const path& key) { return hashWith(file, key, unknownSize); }

std::string Sha1Cacher::getHash(const path& file, const path& key, std::uint64_t size) {
  return hashWith(file, key, static_cast<std::int64_t>(size));
}

std::string Sha1Cacher::hashWith(const path& file, const path& key, std::int64_t size) {
  std::string cached;
  Time cachedTime{};
  std::int64_t cachedSize = unknownSize;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = map_.find(key); it != map_.end()) {
      cached = it->second.sha1;
      cachedTime = it->second.time;
      cachedSize = it->second.size;
    }
  }
  std::error_code ignored;
  const Time current = std::chrono::time_point_cast<std::chrono::microseconds>(fs_.last_write_time(file, ignored));
  // A size asked about must be the size the entry was made for.
  if (current == cachedTime && (size == unknownSize || size == cachedSize)) return cached;

  std::string hash = SHA1::from_file(fs_, file);
  std::lock_guard lock(mutex_);
  map_[key] = {hash, current, size};
  changed_ = true;
  return hash;
}

std::string Sha1Cacher::knownHash(const path& key, Time time, std::uint64_t size) const {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(key);
  if (it == map_.end() || it->second.time != time || it->second.size != static_cast<std::int64_t>(size)) return {};
  return it->second.sha1;
}

std::string Sha1Cacher::hashFile(const path& file, const path& key, Time time, std::uint64_t size) {
  std::string hash = SHA1::from_file(fs_, file);
  remember(key, hash, time, size);
  return hash;
}

void Sha1Cacher::remember(const path& key, std::string sha1, Time time, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  map_[key] = {std::move(sha1), time, static_cast<std::int64_t>(size)};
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
    text += '\n';
  }
  const path temporary = path::fromAbstractPath(cacheFile_.toAbstractPath() + "_tmp");
  std::error_code ec;
  // Made afresh: whatever was left at the temporary name (a link, say) is not written through.
  brelin::filesystem::file_handle handle = fs_.create_file(temporary, false, ec);
  if (ec) return;
  fs_.write_file(handle, text, ec);
  std::error_code closeError;
  fs_.close_file(handle, closeError);
  if (ec || closeError) {
    fs_.remove(temporary, closeError);
    return;
  }
  if (fs_.rename(temporary, cacheFile_, ec)) changed_ = false;
}

Sha1Cacher::Map Sha1Cacher::entries() const {
  std::lock_guard lock(mutex_);
  return map_;
}
