// The hints of a release (patches/patch_hints.h) on their way beside its manifest: one
// request, asked for at once, read up to the hints' bound. A hint only: an answer of 404,
// 403 or 410 means that the release offers nothing, and any other failure, an answer too
// large or one that does not read as hints is logged and means the same; the update goes on
// without them. finish() waits; cancel() from any thread.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "net/net_queue.h"
#include "patches/patch_hints.h"

namespace engine {

class HintsFetch {
 public:
  HintsFetch(brelin::net::NetQueue& queue, const std::string& manifestUrl);
  ~HintsFetch();
  HintsFetch(const HintsFetch&) = delete;
  HintsFetch& operator=(const HintsFetch&) = delete;

  // The hints, or none (offered or usable).
  std::optional<patches::Hints> finish();
  void cancel();

 private:
  brelin::net::NetQueue& queue_;
  std::string body_;
  std::shared_ptr<brelin::net::NetRequest> request_;
  std::future<void> done_;
};

}  // namespace engine
