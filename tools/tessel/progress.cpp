/*
 * Shows how far a long command has come, on standard error, while other threads report the work
 * done. Unless the command is quiet, a ticker thread wakes at the meter's interval, turns the
 * atomic byte count into figures and redraws the line; phase sets new totals and finish clears the
 * line. The phase name doubles as the on switch: while it is empty the ticker draws nothing. The
 * mutex covers the phase's state and the drawing, and draw expects its caller to hold it. The last
 * function stands apart and reads the process's peak memory.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "dist_tree.h"
#include "fs/posix_filesystem.h"

namespace publisher {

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
  // Destroying a std::thread that is still joinable ends the process, so the ticker is joined
  // here; a quiet run has none.
  if (ticker_.joinable()) ticker_.join();
  finish();
}

void Progress::phase(std::string name, std::string kind, std::uint64_t items, std::uint64_t bytes) {
  if (quiet_) return;
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  kind_ = std::move(kind);
  totalItems_ = items;
  totalBytes_ = bytes;
  items_ = 0;
  bytes_ = 0;
  meter_.reset();
  figures_ = ui::formatTransfer(0, static_cast<std::int64_t>(bytes), std::nullopt);
  lastPlain_ = std::chrono::steady_clock::now();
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
    wake_.wait_for(lock, ui::TransferMeter::interval);
    if (stop_ || name_.empty()) continue;
    const auto now = std::chrono::steady_clock::now();
    // Capped at the total, so that surplus bytes never show as more than all: 310 of 305 reads as
    // 305.
    const auto done = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes_, totalBytes_));
    if (auto text = meter_.update(done, static_cast<std::int64_t>(totalBytes_), now)) figures_ = std::move(*text);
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
  const std::uint64_t items = std::min<std::uint64_t>(items_, totalItems_);
  const std::string line = program_ + ": " + name_ + " " + std::to_string(items) + " of " +
                           std::to_string(totalItems_) + " " + kind_ + ", " + figures_;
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
  // Adding 6 skips the label; strtoull passes over the blanks and stops at the unit, so 2048 kB
  // gives 2097152 bytes.
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;  // the value is in kB
}

}  // namespace publisher
