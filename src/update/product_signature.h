// The signature check of the product manifest a run fetches, for a build that trusts keys.
// Such a build fetches the manifest's signed form at its URL + ".signed" (one object that
// carries the manifest and its signature, so no cache can pair them wrongly) and checks it:
// signed by a trusted key, for this URL path and these bytes, not expired, not older than
// the newest accepted. Where no signed form is offered, the manifest and the signature
// document at its URL + ".sig" are fetched and checked the same way. Once the manifest has
// been read every release manifest it names must have a signed SHA-256; only then is the
// serial recorded as accepted. A refused manifest is logged with its reason and treated
// like one that could not be fetched; it is reported, except that an older serial than the
// one accepted, which a cache that still holds an older copy also serves, is reported only
// the first time it is met. So is every manifest while the accepted serials cannot be read
// (their file is never forgotten or replaced then). Without keys nothing is fetched and every
// manifest passes, as before. Fetches are bounded. One thread (the update decision's).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/failure_cause.h"
#include "fs/path.h"
#include "net/net_queue.h"
#include "signing/manifest_check.h"
#include "tessel/manifests.h"

namespace update {

// The keys this build trusts (BLOCKVALE_MANIFEST_PUBLIC_KEY); empty for a build without.
const std::vector<signing::PublicKey>& buildTrustedKeys();

class ProductSignatureCheck {
 public:
  // Accepted serials are kept in `dataFolder` (the game data folder).
  ProductSignatureCheck(std::vector<signing::PublicKey> keys, brelin::filesystem::path dataFolder);

  bool required() const { return !keys_.empty(); }

  enum class SignedForm {
    Accepted,    // `manifest` holds the manifest it carries
    NotOffered,  // HTTP 404 or 410: fetch the manifest and verify() it
    Failed,      // the transfer failed: `failure` says why
    Refused,     // logged and reported
  };
  // REQUIRES: required(). Fetches and checks the signed form of the manifest at `url`; a
  // manifest in it larger than `maxManifestBytes` is refused.
  SignedForm fetchSigned(brelin::net::NetQueue& queue, const std::string& url, std::size_t maxManifestBytes,
                         std::string& manifest, std::optional<engine::FailureCause>& failure);
  // Checks the manifest fetched from `url` against the signature document beside it; false
  // when it is refused.
  bool verify(brelin::net::NetQueue& queue, const std::string& url, const std::string& manifest);
  // Checks a manifest and signature document had before (handed over by an earlier step of
  // the same start) as verify checks fetched ones, without reporting a refusal: false, with
  // the reason in `why`, when it is refused.
  bool verifyKept(const std::string& url, const std::string& manifest, const std::string& signatureDocument,
                  std::string& why);
  // The signature document verify fetched, or the one the signed form carried; empty
  // without keys.
  const std::string& signatureDocument() const { return signatureDocument_; }
  // After verify, with the manifest read: false when a release manifest has no signed
  // SHA-256; otherwise `product` carries the signed digests and the serial is recorded.
  bool accept(tessel::product& product);
  // Why the last check refused the manifest.
  const signing::Verdict& verdict() const { return verdict_; }

 private:
  bool refuse(signing::Refusal refusal, const std::string& detail);
  signing::Verdict check(const std::string& url, const std::string& manifest,
                         const std::string& signatureDocument) const;
  // None when the accepted serials cannot be read: `why` says which file and why.
  std::optional<unsigned long long> highestAccepted(std::string& why) const;
  // Whether an older serial met now is met for the first time (then recorded as reported).
  bool firstStaleSighting(unsigned long long serial) const;

  std::vector<signing::PublicKey> keys_;
  brelin::filesystem::path dataFolder_;
  std::string url_;
  signing::Verdict verdict_;
  std::string signatureDocument_;
};

// The path of an http(s) URL as libcurl reads it ("/v1/products/.../linux.json"); empty
// when it has none.
std::string urlPath(const std::string& url);

}  // namespace update
