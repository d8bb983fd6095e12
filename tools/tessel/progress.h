// Progress of a long command on standard error, in the figures the launcher's window shows
// (ui/transfer_figures.h): "tessel release: hashing 120 of 399 files, 12.3 of 305 MB · 41
// MB/s · 7 s left". On a terminal: one line, redrawn in place four times a second. Elsewhere
// (a log, a pipe): a plain line when a phase starts and every ten seconds. Nothing at all
// when quiet. Any thread may report work done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "ui/transfer_figures.h"

namespace publisher {

class Progress {
 public:
  Progress(std::string program, bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a phase ("hashing") of `items` things of a kind ("files", "contents") that come
  // to `bytes` bytes.
  void phase(std::string name, std::string kind, std::uint64_t items, std::uint64_t bytes);
  void addBytes(std::uint64_t bytes) { bytes_ += bytes; }
  void addItem() { ++items_; }
  // Ends the current line; later lines start clean.
  void finish();

 private:
  void run();
  void draw(bool plain);

  const std::string program_;
  const bool quiet_;
  const bool interactive_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> items_{0};

  std::mutex mutex_;  // guards what follows, and the drawing
  std::condition_variable wake_;
  bool stop_ = false;
  bool drawn_ = false;
  std::string name_;
  std::string kind_;
  std::uint64_t totalItems_ = 0;
  std::uint64_t totalBytes_ = 0;
  ui::TransferMeter meter_;
  std::string figures_;  // the meter's last text
  std::chrono::steady_clock::time_point lastPlain_;
  std::thread ticker_;
};

// The process's peak resident memory (VmHWM) in bytes, or 0 when it cannot be read.
std::uint64_t peakResidentMemory();

}  // namespace publisher
