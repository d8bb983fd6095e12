/*
 * A background thread shows the progress of a long command on standard error, from two atomic
 * counters that workers raise without a lock. phase() names the work and resets the counters,
 * run() wakes on a timer, smooths the rate and calls draw(), and the destructor stops the thread
 * before it clears the line. The mutex guards the rest of the changing state, so draw() must be
 * called with it held.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "dist_tree.h"
#include "fs/posix_filesystem.h"

namespace publisher {
namespace {

std::string durationText(double seconds) {
  // Adding 0.5 before the cast rounds to the nearest second: 59.6 gives "1:00" and 3725.4 gives
  // "1:02:05".
  const auto s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

Progress::Progress(std::string program, bool quiet)
    : program_(std::move(program)), quiet_(quiet), interactive_(!quiet && ::isatty(STDERR_FILENO) == 1) {
  if (!quiet_) ticker_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined before finish(), so that the thread cannot draw again after the line is cleared. A
  // quiet Progress has no thread to join.
  if (ticker_.joinable()) ticker_.join();
  finish();
}

void Progress::phase(std::string name, std::uint64_t items, std::uint64_t bytes) {
  if (quiet_) return;
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  totalItems_ = items;
  totalBytes_ = bytes;
  items_ = 0;
  bytes_ = 0;
  started_ = rateSince_ = lastPlain_ = std::chrono::steady_clock::now();
  rateBytes_ = 0;
  rate_ = 0;
  draw(!interactive_);
}

void Progress::finish() {
  if (quiet_) return;
  std::lock_guard lock(mutex_);
  if (drawn_ && interactive_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
  name_.clear();
  std::fflush(stderr);
}

void Progress::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The wait releases the mutex, which lets phase() and finish() in between two ticks.
    wake_.wait_for(lock, std::chrono::milliseconds(interactive_ ? 250 : 1000));
    if (stop_ || name_.empty()) continue;
    const auto now = std::chrono::steady_clock::now();
    const double window = std::chrono::duration<double>(now - rateSince_).count();
    if (window >= 1) {
      const std::uint64_t done = bytes_;
      const double current = static_cast<double>(done - rateBytes_) / window;
      // The first measurement counts whole, later ones for three tenths: 100 MB/s followed by 200
      // MB/s shows 130.
      rate_ = rate_ == 0 ? current : 0.7 * rate_ + 0.3 * current;
      rateSince_ = now;
      rateBytes_ = done;
    }
    if (interactive_) {
      draw(false);
    } else if (now - lastPlain_ >= std::chrono::seconds(10)) {
      lastPlain_ = now;
      draw(true);
    }
  }
}

void Progress::draw(bool plain) {
  if (name_.empty() || totalItems_ == 0) return;
  // Capped at the total, since the unsigned subtraction for the time left would wrap if more bytes
  // were reported than announced.
  const std::uint64_t done = std::min<std::uint64_t>(bytes_, totalBytes_);
  std::string line = program_ + ": " + name_ + " " + std::to_string(std::min<std::uint64_t>(items_, totalItems_)) +
                     "/" + std::to_string(totalItems_) + ", " + byteText(done) + " of " + byteText(totalBytes_);
  if (rate_ > 0) {
    line += ", " + byteText(static_cast<std::uint64_t>(rate_)) + "/s";
    line += ", " + durationText(static_cast<double>(totalBytes_ - done) / rate_) + " left";
  }
  if (plain) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    drawn_ = true;
  }
  std::fflush(stderr);
}

std::uint64_t peakResidentMemory() {
  const fs::posix_filesystem filesystem;
  std::error_code ec;
  fs::file_handle handle = filesystem.open_file(fs::path::fromUnixyPath("/proc/self/status"), "rb", ec);
  if (ec) return 0;
  std::string status;
  filesystem.read_file(handle, status, 1 << 16, ec);
  filesystem.close_file(handle, ec);
  const std::size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  // The 6 skips the label; strtoull passes over the blanks and stops at the unit, so 2048 kB gives
  // 2097152.
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;  // the value is in kB
}

}  // namespace publisher
