/*
 * Keeps running totals of bytes received and expected over a set of downloads, each report
 * replacing that download's earlier share.
 */
#include "engine/download_tally.h"

#include <algorithm>

namespace engine {

DownloadTally::DownloadTally(const std::vector<tessel::download_operation>& downloads)
    : count_(downloads.size()), shares_(std::make_unique<Share[]>(downloads.size())) {
  long long expected = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const auto size = static_cast<long long>(downloads[i].size);
    shares_[i].expected.store(size, std::memory_order_relaxed);
    expected += size;
  }
  expected_.store(expected, std::memory_order_relaxed);
}

void DownloadTally::report(std::size_t download, long long received, long long total) {
  // Raised to 0 first, since clamp needs ordered bounds; an unknown total thus counts nothing
  // received.
  total = std::max(total, 0LL);
  received = std::clamp(received, 0LL, total);
  Share& s = shares_[download];
  // Exchange returns the old share, so only the difference is added: 300 then 500 adds 200, and a
  // retry from 0 takes 500 back.
  received_.fetch_add(received - s.received.exchange(received, std::memory_order_relaxed), std::memory_order_relaxed);
  expected_.fetch_add(total - s.expected.exchange(total, std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace engine
