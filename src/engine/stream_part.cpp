#include "engine/stream_part.h"

#include <algorithm>
#include <vector>

namespace engine {

namespace {
constexpr std::size_t readChunk = 256 * 1024;
}  // namespace

StreamPart::Opened StreamPart::open(const Feed& feed, std::error_code& ec) {
  ec.clear();
  if (part_.components.empty()) return Opened::None;
  if (kept_ > 0) {
    handle_ = fs_.open_own_file(part_, ec);
    if (!ec) {
      std::vector<char> bytes(readChunk);
      std::uint64_t at = 0;
      while (at < kept_) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kept_ - at));
        if (fs_.read_at(handle_, at, bytes.data(), want, ec) != want || !feed(at, bytes.data(), want)) break;
        at += want;
      }
      if (at == kept_) return Opened::Resumed;
    }
    close();
    ec.clear();
    return Opened::Unreadable;
  }
  handle_ = fs_.create_file(part_, false, ec);
  return ec ? Opened::Failed : Opened::Made;
}

StreamPart::Opened StreamPart::restart(std::error_code& ec) {
  close();
  fs_.remove(part_, ec);
  handle_ = fs_.create_file(part_, false, ec);
  return ec ? Opened::Failed : Opened::Made;
}

bool StreamPart::store(std::uint64_t offset, const char* data, std::size_t size, std::error_code& ec) {
  return !handle_ || fs_.write_at(handle_, offset, data, size, ec);
}

void StreamPart::close() {
  std::error_code ignored;
  if (handle_) fs_.close_file(handle_, ignored);
}

}  // namespace engine
