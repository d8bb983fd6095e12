#include "engine/verified_file.h"

#include <algorithm>
#include <iterator>

namespace engine {

namespace {

constexpr std::size_t readBackSize = 256 * 1024;
// A file this large has its blocks allocated in one call before it is written, rather than
// page by page as the writes reach them (ext4's delayed allocation).
constexpr std::uint64_t reserveFrom = 1u << 20;

}  // namespace

VerifiedFile::VerifiedFile(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path file,
                           ExpectedContent expected, bool executable)
    : fs_(fs), file_(std::move(file)), executable_(executable), check_(std::move(expected)) {}

bool VerifiedFile::fail(std::error_code ec) {
  std::lock_guard lock(errorMutex_);
  if (!error_) error_ = ec ? ec : std::make_error_code(std::errc::io_error);
  failed_ = true;
  return false;
}

std::error_code VerifiedFile::error() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

bool VerifiedFile::create() {
  std::error_code ec;
  handle_ = fs_.create_file(file_, executable_, ec);
  if (ec) return fail(ec);
  // Where the filesystem cannot, or the disk is full, the writes find it out themselves.
  const std::uint64_t size = check_.expected().size;
  std::error_code ignored;
  if (size >= reserveFrom && size != ExpectedContent::anySize) fs_.reserve(handle_, size, ignored);
  return true;
}

bool VerifiedFile::openKept(std::uint64_t kept) {
  std::error_code ec;
  handle_ = fs_.open_own_file(file_, ec);
  if (ec) return false;  // the caller starts from nothing
  ahead_[0] = kept;
  catchUp();
  return !failed_;
}

bool VerifiedFile::restart() {
  close();
  check_.reset();
  ahead_.clear();
  judged_ = false;
  {
    std::lock_guard lock(errorMutex_);
    error_.clear();
  }
  failed_ = false;
  return create();
}

void VerifiedFile::forget() {
  check_.reset();
  ahead_.clear();
  judged_ = false;
}

bool VerifiedFile::write(std::uint64_t offset, const char* data, std::size_t size) {
  if (failed_) return false;
  const std::uint64_t limit = check_.expected().size;
  if (offset > limit || size > limit - offset) return fail(ContentError::longer);
  std::error_code ec;
  return fs_.write_at(handle_, offset, data, size, ec) || fail(ec);
}

void VerifiedFile::hash(std::uint64_t offset, const char* data, std::size_t size) {
  if (failed_ || size == 0) return;
  if (offset == hashed() && data != nullptr) {
    if (!check_.add(std::string_view(data, size))) {
      fail(ContentError::longer);
      return;
    }
    catchUp();
    return;
  }
  const std::uint64_t end = offset + size;
  auto next = ahead_.lower_bound(offset);
  if (next != ahead_.begin()) {
    auto before = std::prev(next);
    if (before->second == offset) {
      before->second = std::max(before->second, end);
      catchUp();
      return;
    }
  }
  std::uint64_t& known = ahead_[offset];
  known = std::max(known, end);
  catchUp();
}

bool VerifiedFile::append(const char* data, std::size_t size) {
  if (!write(hashed(), data, size)) return false;
  hash(hashed(), data, size);
  return !failed_;
}

void VerifiedFile::catchUp() {
  while (!failed_ && !ahead_.empty() && ahead_.begin()->first <= hashed()) {
    const std::uint64_t end = ahead_.begin()->second;
    ahead_.erase(ahead_.begin());
    if (readBack_.empty() && end > hashed()) readBack_.resize(readBackSize);
    while (hashed() < end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(readBack_.size(), end - hashed()));
      if (!readBack(hashed(), readBack_.data(), want)) return;
      if (!check_.add(std::string_view(readBack_.data(), want))) {
        fail(ContentError::longer);
        return;
      }
    }
  }
}

bool VerifiedFile::readBack(std::uint64_t offset, char* out, std::size_t size) {
  std::error_code ec;
  if (fs_.read_at(handle_, offset, out, size, ec) == size) return true;
  return fail(ec);  // the file became shorter, or cannot be read
}

std::error_code VerifiedFile::verdict() {
  if (judged_) return verdict_;
  judged_ = true;
  verdict_ = failed_ ? error() : std::error_code{};
  if (!verdict_ && !ahead_.empty()) verdict_ = ContentError::different;  // bytes missing before some written ahead
  if (!verdict_) verdict_ = check_.finish();
  return verdict_;
}

std::error_code VerifiedFile::finish() {
  const std::error_code ec = verdict();
  std::error_code closed;
  if (handle_) fs_.close_file(handle_, closed);
  return ec ? ec : closed;
}

void VerifiedFile::close() {
  std::error_code ignored;
  if (handle_) fs_.close_file(handle_, ignored);
}

}  // namespace engine
