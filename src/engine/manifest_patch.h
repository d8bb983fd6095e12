// A release manifest fetched as a patch from the one the component was installed from
// (kept_manifest.h), as the release's hints offer it: one request, no more than the hint
// states, applied within the manifest's stated size and accepted only when the result has
// the manifest's SHA-1 (and, from a signed product manifest, its SHA-256). Whatever fails
// says why, and the caller fetches the manifest whole. finish() waits; cancel() from any
// thread.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "engine/kept_manifest.h"
#include "engine/update_entry.h"
#include "net/net_queue.h"
#include "patches/patch_hints.h"

namespace engine {

class ManifestPatchFetch {
 public:
  // REQUIRES: entry.releaseManifestSize is stated.
  ManifestPatchFetch(brelin::net::NetQueue& queue, const UpdateEntry& entry, const KeptManifest& base,
                     const patches::PatchOffer& offer);
  ~ManifestPatchFetch();
  ManifestPatchFetch(const ManifestPatchFetch&) = delete;
  ManifestPatchFetch& operator=(const ManifestPatchFetch&) = delete;

  // The manifest in `body`, or false with `why`.
  bool finish(std::string& body, std::string& why);
  void cancel();
  const std::string& url() const { return request_->url; }

 private:
  brelin::net::NetQueue& queue_;
  const UpdateEntry entry_;
  const KeptManifest& base_;
  std::string patch_;
  std::shared_ptr<brelin::net::NetRequest> request_;
  std::future<void> done_;
};

}  // namespace engine
