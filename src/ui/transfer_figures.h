// The figures of a download as the player reads them: "12.3 of 305 MB · 41 MB/s · 7 s left".
// The meter takes every byte count the downloads report (thousands a second) and gives a
// new text at most four times a second, with the speed measured over the last seconds.
// One thread at a time; the windows call it under their own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace ui {

// The text for `done` of `total` bytes at a speed (none while it is not known yet).
std::string formatTransfer(std::int64_t done, std::int64_t total, std::optional<double> bytesPerSecond);

class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds interval{250};  // between two texts
  static constexpr std::chrono::seconds window{3};           // the speed is measured over

  // Takes a report; returns the text to show when a new one is due (the first report, the
  // last one of a download, or `interval` after the text before).
  std::optional<std::string> update(std::int64_t done, std::int64_t total, Clock::time_point now);
  // Forgets the download: the next report starts a new one.
  void reset();

 private:
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
  std::optional<Clock::time_point> shown_;  // when the last text was given
  std::int64_t shownDone_ = -1;             // and for how many bytes
};

}  // namespace ui
