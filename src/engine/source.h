// One request of a fetch, on the net queue's worker: the bytes of its answer gathered into
// budgeted pieces (pieces.h) and handed to its feed. libcurl hands over at most 16 KiB a call
// (512 KiB with a large receive buffer); a piece gathers up to 512 KiB, so that a hand-over,
// a write and a hash step come per piece, not per call. When the budget has no room for the
// next piece, the transfer pauses (libcurl keeps the bytes) and the budget, once room comes,
// has the queue resume it: the worker never waits. The answer is held to its range: a byte
// past it stops the transfer. A small content's piece is held until its answer ends and
// handed on with it, as one. take, finish and progress run on the worker; stop() on any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/pieces.h"
#include "net/net_queue.h"

namespace engine {

class Source;

// Where a source's pieces go, and who judges its answers. On the net queue's worker.
class Feed {
 public:
  virtual ~Feed() = default;
  // The first bytes of an answer came: false refuses it (its transfer stops).
  virtual bool answered(Source& source, brelin::net::NetRequest& request) = 0;
  // A piece of the answer, in order.
  virtual void deliver(Source& source, std::shared_ptr<Piece> piece) = 0;
  // The answer ended; its last piece, if any, comes with it. The request's verdict
  // (NetHandler::Done, Fail, or Retry with the request's notBefore set).
  virtual int ended(Source& source, brelin::net::NetRequest& request, std::shared_ptr<Piece> last) = 0;
  virtual void progressed() {}
};

// The bytes [begin, end) of the object a request fetches; `received` of them so far, kept
// across the request's attempts.
struct SourceRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t received = 0;
  std::uint64_t position() const { return begin + received; }
  std::uint64_t rest() const { return end - position(); }
};

class Source : public brelin::net::NetHandler, public std::enable_shared_from_this<Source> {
 public:
  // `hold`: the range's bytes are one piece, handed on when the answer ends.
  // `pieces` stay while the source does: a request the queue still holds may keep it.
  Source(std::shared_ptr<Feed> feed, std::size_t index, std::shared_ptr<Pieces> pieces, brelin::net::NetQueue& queue,
         SourceRange range, bool hold);
  ~Source() override;

  // The request this source is the handler of; queued by the caller.
  std::shared_ptr<brelin::net::NetRequest> makeRequest(const std::string& url);
  std::size_t index() const { return index_; }
  SourceRange& range() { return range_; }
  // The answer was refused: not the range asked for, or more bytes than it.
  bool refused() const { return refused_; }
  // Any thread: the transfer stops, now or at its next bytes.
  void stop();
  // For the next attempt of the request: its answer is looked at again.
  void again() { checked_ = false; }

  Taken take(brelin::net::NetRequest* request, const char* data, std::size_t size) override;
  int finish(brelin::net::NetRequest* request) override;
  void progress(brelin::net::NetRequest* request, long long now, long long total) override;

 private:
  // A piece for `rest` bytes at `at`, from a reservation or the budget; null when there is
  // none, after asking the budget to tell when there is.
  std::shared_ptr<Piece> nextPiece(std::uint64_t at, std::size_t capacity);
  void handOn();
  std::shared_ptr<Piece> takeFilling();
  void granted(std::size_t bytes);

  const std::shared_ptr<Pieces> pieces_;  // first: it goes after the piece being filled
  const std::shared_ptr<Feed> feed_;
  const std::size_t index_;
  brelin::net::NetQueue& queue_;
  SourceRange range_;
  const bool hold_;
  std::weak_ptr<brelin::net::NetRequest> request_;
  std::shared_ptr<Piece> filling_;
  bool filled_ = false;   // filling_ counts in the pieces' share of the budget being filled
  bool checked_ = false;  // this attempt's answer was looked at
  bool refused_ = false;
  bool waiting_ = false;                  // for the budget
  std::atomic<std::size_t> reserved_{0};  // granted while paused
  std::atomic<bool> stopped_{false};
};

// The bytes the sources' ranges took so far, with those kept.
std::uint64_t receivedBy(const std::vector<std::shared_ptr<Source>>& sources);

}  // namespace engine
