// What the answers so far tell of the link to the servers: the fastest rate one answer's
// body came at once its first byte was there (a lower bound of what the link carries: one
// transfer never beats the link, and one slowed by its reader only counts for less), and the
// shortest wait for a first byte after a request went out (about one round trip). The
// queue's worker adds each answer as it ends; any thread reads.
#pragma once

#include <cstdint>
#include <mutex>

namespace brelin::net {

struct LinkEstimate {
  double bytesPerSecond = 0;    // 0: no answer was long enough to tell
  double firstByteSeconds = 0;  // 0: no answer yet
};

class LinkMeter {
 public:
  // Answers shorter than this come in a burst or two: their time tells nothing of the rate.
  static constexpr std::int64_t measuredFrom = 64 * 1024;

  void answered(std::int64_t bodyBytes, double firstByteSeconds, double bodySeconds);
  LinkEstimate estimate() const;

 private:
  mutable std::mutex mutex_;
  LinkEstimate best_;
};

}  // namespace brelin::net
