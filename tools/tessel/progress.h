// Progress of a long command on standard error. On a terminal: one line, redrawn in place
// a few times a second, with items and bytes done, the current rate and the time left.
// Elsewhere (a log, a pipe): a plain line when a phase starts and every ten seconds.
// Nothing at all when quiet. Any thread may report work done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace publisher {

class Progress {
 public:
  Progress(std::string program, bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a phase ("hashing", "storing") of `items` items and `bytes` bytes.
  void phase(std::string name, std::uint64_t items, std::uint64_t bytes);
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
  std::uint64_t totalItems_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastPlain_;
  std::chrono::steady_clock::time_point rateSince_;
  std::uint64_t rateBytes_ = 0;
  double rate_ = 0;  // bytes per second, smoothed
  std::thread ticker_;
};

// The process's peak resident memory (VmHWM) in bytes, or 0 when it cannot be read.
std::uint64_t peakResidentMemory();

}  // namespace publisher
