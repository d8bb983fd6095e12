// One attempt at a copy of a content (its raw bytes or an LZMA stream): fetched whole in one
// request; as the rest of a part an earlier run kept, with a Range request from where it
// stopped (from the start when the server sends the whole); or, for a very large content, in
// several Range requests at once, falling back to one request when the server ignores Range.
// A range cut off goes on where it stopped, at most 3 times, as the retry policy allows; an
// answer that is not the range asked for fails the attempt. The bytes go to a CopySink in
// the order of each range; the attempt's end, once every byte given is done with, goes to its
// listener on the content's strand. Sources call it on the net queue's worker; stop() may
// come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pieces.h"
#include "engine/source.h"
#include "net/net_queue.h"
#include "net/retry_policy.h"

namespace engine {

// Where a copy's bytes go. piece() and startOver() come from the net queue's worker.
class CopySink {
 public:
  virtual ~CopySink() = default;
  // The next bytes of a range.
  virtual void piece(std::size_t range, std::shared_ptr<Piece> piece) = 0;
  // `then` runs on the content's strand once every piece of `range` given so far is done with.
  virtual void after(std::size_t range, std::function<void()> then) = 0;
  // The copy comes again from its first byte, before any piece of this attempt.
  virtual void startOver() = 0;
};

// How an attempt ended: every range complete (with the outcome of an answer, whose bytes may
// still be refused), or the outcome of the first that was not (with an answer refused counted
// as damaged: the server sent bytes that were not asked for).
struct AttemptEnd {
  bool complete = false;
  brelin::net::TransferOutcome transfer;
  std::string errorText;  // of that transfer
  std::string reason;     // why a rebuild from chunks failed, for the log
};

struct CopyPlan {
  std::string url;
  std::uint64_t size = 0;  // as downloaded
  std::uint64_t kept = 0;  // bytes kept by an earlier run: only the rest is asked for
  std::size_t ranges = 1;
  bool hold = false;                                  // one piece, handed on with the answer's end
  std::chrono::steady_clock::time_point notBefore{};  // of its requests: a retry's wait
};

class CopyFeed : public Feed, public std::enable_shared_from_this<CopyFeed> {
 public:
  using Ended = std::function<void(const AttemptEnd&)>;
  using Progress = std::function<void(std::uint64_t received)>;

  CopyFeed(std::shared_ptr<Pieces> pieces, brelin::net::NetQueue& queue, const brelin::net::RetryPolicy& policy,
           CopySink& sink, CopyPlan plan, Ended ended, Progress progress);
  // Queues the first request (the others follow its answer).
  void start();
  void stop();
  // Bytes of the copy received in this attempt, with those kept.
  std::uint64_t received() const { return received_; }

  bool answered(Source& source, brelin::net::NetRequest& request) override;
  void deliver(Source& source, std::shared_ptr<Piece> piece) override;
  int ended(Source& source, brelin::net::NetRequest& request, std::shared_ptr<Piece> last) override;
  void progressed() override;

 private:
  void queueRange(std::size_t index);
  // The most an answer may carry: the rest of the copy from where the range goes on (a
  // server that ignores Range sends it whole).
  std::int64_t bound(const SourceRange& range) const;
  void rangeDone(bool complete);

  const std::shared_ptr<Pieces> pieces_;
  brelin::net::NetQueue& queue_;
  const brelin::net::RetryPolicy& policy_;
  CopySink& sink_;
  const CopyPlan plan_;
  const Ended ended_;
  const Progress progress_;
  bool ranged_;   // the requests carry Range headers (the worker's, until the first answer)
  bool resumed_;  // this attempt goes on from kept bytes
  bool othersQueued_ = false;
  std::vector<std::shared_ptr<Source>> sources_;
  std::vector<int> retries_;  // per range, the worker's
  std::atomic<std::size_t> started_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;  // around sources_ being stopped, and the first failure
  AttemptEnd failure_;
  bool failed_ = false;
  // The content's strand.
  std::size_t done_ = 0;
  bool allComplete_ = true;
};

}  // namespace engine
