// Whether, and when, a request that failed is asked again: the one policy of every retry.
// At most `attempts` attempts in all. An answer that would only come again is final: a 4xx
// status other than 408 and 429 (an edge may cache it), and an answer over its bound. Every
// other failure (the network, a 5xx, 408, 429, bytes that did not match their SHA-1) is tried
// again after an exponential back-off with jitter: before attempt n, a delay of
// firstDelay * 2^(n-2), at most longestDelay, half of it fixed and half drawn at random, so
// that clients refused together do not come back together; at least what a Retry-After asks,
// and not at all when it asks for longer than longestWait. Values; any thread may call.
#pragma once

#include <chrono>
#include <optional>

#include "net/request.h"

namespace brelin::net {

struct RetryPolicy {
  int attempts = 4;
  std::chrono::milliseconds firstDelay{500};
  std::chrono::milliseconds longestDelay{8000};
  // A player waits for the update: a server that asks for more is better left, and the
  // installed version started, than waited for.
  std::chrono::seconds longestWait{30};

  // The answer would come again, so it is never asked for again (another form may be).
  static bool final(const TransferOutcome& outcome);
  // The server delivered bytes that were refused: the copy it serves is damaged.
  static bool damaged(const TransferOutcome& outcome);

  // The wait before attempt `next` (2 for the first retry) after an attempt that ended so;
  // none when it is not to be made. `random` is uniform in [0, 1).
  std::optional<std::chrono::milliseconds> delayBefore(int next, const TransferOutcome& last, double random) const;
  // The same, drawing the jitter.
  std::optional<std::chrono::milliseconds> delayBefore(int next, const TransferOutcome& last) const;
  // Sets `request`'s notBefore for attempt `next`; false when there is none to make.
  bool scheduleRetry(NetRequest& request, int next) const;
};

}  // namespace brelin::net
