// The byte counts of an update's downloads: received and expected, per download and in sum.
// A transfer's total counts from its first report of it; until then the download's size from
// the manifest stands in. report() is called on the net queue's worker thread; the counts may
// be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tessel/update_solution.h"

namespace engine {

class DownloadTally {
 public:
  explicit DownloadTally(const std::vector<tessel::download_operation>& downloads);

  // A transfer's report of (received, total); negative values count as 0, and received
  // never exceeds total.
  void report(std::size_t download, long long received, long long total);

  long long received() const { return received_.load(std::memory_order_relaxed); }
  long long expected() const { return expected_.load(std::memory_order_relaxed); }
  long long received(std::size_t download) const { return shares_[download].received.load(std::memory_order_relaxed); }
  long long expected(std::size_t download) const { return shares_[download].expected.load(std::memory_order_relaxed); }
  std::size_t downloads() const { return count_; }

 private:
  struct Share {
    std::atomic<long long> received{0};
    std::atomic<long long> expected{0};
  };
  std::size_t count_;
  std::unique_ptr<Share[]> shares_;
  std::atomic<long long> received_{0};
  std::atomic<long long> expected_{0};
};

}  // namespace engine
