/*
 * Asks for the patch as soon as the object is made, gathers the answer in memory, and decodes it
 * only in finish(), against the bytes of the kept manifest. The net queue fills patch_ meanwhile,
 * and done_ tells when the filling is over, so patch_ is read only after waiting on it. base_ is
 * held by reference and has to stay alive until finish() returns.
 */
#include "engine/manifest_patch.h"

#include "codec/sha1.h"
#include "patches/patch_decoder.h"
#include "signing/manifest_signature.h"
#include "util/strings.h"

using brelin::net::NetRequest;

namespace engine {

ManifestPatchFetch::ManifestPatchFetch(brelin::net::NetQueue& queue, const UpdateEntry& entry, const KeptManifest& base,
                                       const patches::PatchOffer& offer)
    : queue_(queue), entry_(entry), base_(base) {
  request_ = std::make_shared<NetRequest>(patches::patchOf(entry.releaseManifestUrl, base.sha1));
  request_->maxBytes = static_cast<std::int64_t>(offer.size);
  request_->setHandler(std::make_shared<brelin::net::SaveToString>(&patch_, 1));
  // The future is taken before the request is queued, since it may complete at any moment after
  // that.
  done_ = request_->completion.get_future();
  queue.queue_action(request_);
}

ManifestPatchFetch::~ManifestPatchFetch() {
  if (done_.valid()) done_.wait();  // the handler writes into patch_
}

void ManifestPatchFetch::cancel() { queue_.abort(request_); }

bool ManifestPatchFetch::finish(std::string& body, std::string& why) {
  done_.wait();
  body.clear();
  const NetRequest& request = *request_;
  if (request.status != NetRequest::Succeeded) {
    why = request.overLimit ? "it is longer than its hint states"
          : request.httpCode >= 400
              ? "the server answered HTTP status " + std::to_string(request.httpCode)
              : (request.errorText.empty() ? std::string("the transfer failed") : request.errorText);
    return false;
  }
  body.reserve(entry_.releaseManifestSize);
  patches::PatchDecoder decoder(base_.bytes, entry_.releaseManifestSize, [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  if (!decoder.write(patch_) || !decoder.finish()) {
    why = "the patch " + decoder.error();
  } else if (sha1(body) != util::toLower(entry_.releaseManifestSha1)) {
    why = "it does not give the manifest's SHA-1";
  } else if (!entry_.releaseManifestSha256.empty() && signing::sha256Hex(body) != entry_.releaseManifestSha256) {
    why = "it does not give the manifest's signed SHA-256";
  } else {
    return true;
  }
  // A failed decode may have left part of a manifest in `body`: the caller gets the whole of it or
  // nothing.
  body.clear();
  return false;
}

}  // namespace engine
