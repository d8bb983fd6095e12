/*
 * Turns the outcome of one attempt into a wait or a refusal to try again. scheduleRetry passes the
 * request's outcome to the shorter delayBefore, which draws the jitter and hands it to the longer
 * one, where the limits apply. An empty result comes back as false and leaves notBefore untouched.
 */
#include "net/retry_policy.h"

#include <algorithm>
#include <random>

namespace brelin::net {

bool RetryPolicy::final(const TransferOutcome& outcome) {
  if (outcome.overLimit) return true;
  const int code = outcome.httpCode;
  return outcome.problem == TransferProblem::None && code >= 400 && code < 500 && code != 408 && code != 429;
}

bool RetryPolicy::damaged(const TransferOutcome& outcome) {
  return outcome.overLimit || (outcome.problem == TransferProblem::None && outcome.httpCode >= 200 &&
                               outcome.httpCode < 400 && outcome.status != NetRequest::Succeeded);
}

std::optional<std::chrono::milliseconds> RetryPolicy::delayBefore(int next, const TransferOutcome& last,
                                                                  double random) const {
  if (next > attempts || final(last)) return std::nullopt;
  if (last.retryAfter && *last.retryAfter > longestWait) return std::nullopt;
  std::chrono::milliseconds delay = firstDelay;
  // With the defaults, next = 4 doubles twice, from 500 to 2000 ms, and the jitter then gives 1000
  // up to 2000 ms. Stopping at longestDelay also keeps a large `next` from overflowing the count.
  for (int n = 2; n < next && delay < longestDelay; ++n) delay *= 2;
  delay = std::min(delay, longestDelay);
  const auto half = delay / 2;
  auto wait = half + std::chrono::milliseconds(static_cast<long long>(static_cast<double>(half.count()) * random));
  if (last.retryAfter) wait = std::max<std::chrono::milliseconds>(wait, *last.retryAfter);
  return wait;
}

std::optional<std::chrono::milliseconds> RetryPolicy::delayBefore(int next, const TransferOutcome& last) const {
  // One generator per thread, so concurrent callers share no state and need no lock.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return delayBefore(next, last, std::uniform_real_distribution<double>(0.0, 1.0)(generator));
}

bool RetryPolicy::scheduleRetry(NetRequest& request, int next) const {
  const auto delay = delayBefore(next, request.outcome());
  if (!delay) return false;
  request.notBefore = std::chrono::steady_clock::now() + *delay;
  return true;
}

}  // namespace brelin::net
