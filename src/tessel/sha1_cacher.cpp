#include "tessel/sha1_cacher.h"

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

// One line of the cache file: key, separator, hash, one space, microseconds. Nothing may
// follow the time.
bool parseLine(std::string_view line, path& key, std::string& hash, long long& micros) {
  const std::size_t at = line.find(Sha1Cacher::separator);
  if (at == std::string_view::npos) return false;
  key = path::fromAbstractPath(std::string(line.substr(0, at)));
  std::istringstream rest(std::string(line.substr(at + Sha1Cacher::separator.size())));
  if (!(rest >> hash >> micros)) return false;
  return rest.peek() == std::char_traits<char>::eof();
}

}  // namespace

void Sha1Cacher::load() {
  std::error_code ec;
  const std::string text = tessel::readWholeFile(fs_, cacheFile_, ec);
  if (ec) return;

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;

    path key;
    std::string hash;
    long long micros = 0;
    if (!parseLine(line, key, hash, micros)) {
      map_.clear();
      sentry::logBreadCrumb(sentry::details::Severity::Error, __FILE__, __LINE__, sentry::details::Category::File,
                            "default")
          << logging::log(logging::Severity::Error, __FILE__, __LINE__) << "Error reading cached SHA-1: " << line;
      // The line above is this event's log line.
      sentry::logMessage(sentry::details::Severity::Error, __FILE__, __LINE__) << "Failed to read sha1 line";
      return;
    }
    map_[key] = {std::move(hash), Time(std::chrono::microseconds(micros))};
  }
}

std::string Sha1Cacher::getHash(const path& file, const path& key) {
  std::string cached;
  Time cachedTime{};
  {
    std::lock_guard lock(mutex_);
    if (const auto it = map_.find(key); it != map_.end()) {
      cached = it->second.first;
      cachedTime = it->second.second;
    }
  }
  std::error_code ignored;
  const Time current = std::chrono::time_point_cast<std::chrono::microseconds>(fs_.last_write_time(file, ignored));
  if (current == cachedTime) return cached;

  std::string hash = SHA1::from_file(file.toUnixyPath());
  std::lock_guard lock(mutex_);
  map_[key] = {hash, current};
  return hash;
}

void Sha1Cacher::saveNow() {
  if (!persistent_) return;
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& [key, entry] : map_) {
    text += key.toAbstractPath();
    text += separator;
    text += entry.first;
    text += ' ';
    text += std::to_string(entry.second.time_since_epoch().count());
    text += '\n';
  }
  const path temporary = path::fromAbstractPath(cacheFile_.toAbstractPath() + "_tmp");
  std::error_code ec;
  brelin::filesystem::file_handle handle = fs_.open_file(temporary, "w", ec);
  if (ec) return;
  fs_.write_file(handle, text, ec);
  std::error_code closeError;
  fs_.close_file(handle, closeError);
  if (ec || closeError) {
    fs_.remove(temporary, closeError);
    return;
  }
  fs_.rename(temporary, cacheFile_, ec);
}

Sha1Cacher::Map Sha1Cacher::entries() const {
  std::lock_guard lock(mutex_);
  return map_;
}
