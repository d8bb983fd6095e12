/*
 * Keeps the shortest wait and the highest rate separately under one mutex, so an estimate may join
 * figures from two different answers.
 */
#include "net/link_meter.h"

#include <algorithm>

namespace brelin::net {

void LinkMeter::answered(std::int64_t bodyBytes, double firstByteSeconds, double bodySeconds) {
  std::lock_guard lock(mutex_);
  if (firstByteSeconds > 0) {
    // Zero means not measured yet, so a plain min would stay at zero.
    best_.firstByteSeconds =
        best_.firstByteSeconds > 0 ? std::min(best_.firstByteSeconds, firstByteSeconds) : firstByteSeconds;
  }
  if (bodyBytes >= measuredFrom && bodySeconds > 0) {
    best_.bytesPerSecond = std::max(best_.bytesPerSecond, static_cast<double>(bodyBytes) / bodySeconds);
  }
}

LinkEstimate LinkMeter::estimate() const {
  std::lock_guard lock(mutex_);
  return best_;
}

}  // namespace brelin::net
