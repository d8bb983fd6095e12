// The signature check of the product manifest a run fetched, for a build that trusts keys:
// the signature document at the manifest's URL + ".sig" is fetched (bounded), the manifest
// is checked against it (signed by a trusted key, for this URL path and these bytes, not
// expired, not older than the newest accepted), and once the manifest has been read every
// release manifest it names must have a signed SHA-256. Only then is the serial recorded as
// accepted. A refused manifest is logged with its reason, reported, and treated like one
// that could not be fetched. Without keys nothing is fetched and every manifest passes, as
// before. One thread (the update decision's).
#pragma once

#include <string>
#include <vector>

#include "fs/path.h"
#include "net/net_queue.h"
#include "signing/manifest_check.h"
#include "tessel/manifests.h"

// The keys this build trusts (BLOCKVALE_MANIFEST_PUBLIC_KEY); empty for a build without.
const std::vector<signing::PublicKey>& buildTrustedKeys();

class ProductSignatureCheck {
 public:
  // Accepted serials are kept in `dataFolder` (the game data folder).
  ProductSignatureCheck(std::vector<signing::PublicKey> keys, brelin::filesystem::path dataFolder);

  bool required() const { return !keys_.empty(); }
  // Checks the manifest fetched from `url`; false when it is refused.
  bool verify(brelin::net::NetQueue& queue, const std::string& url, const std::string& manifest);
  // Checks a manifest and signature document had before (handed over by an earlier step of
  // the same start) as verify checks fetched ones, without reporting a refusal: false, with
  // the reason in `why`, when it is refused.
  bool verifyKept(const std::string& url, const std::string& manifest, const std::string& signatureDocument,
                  std::string& why);
  // The signature document verify fetched; empty without keys.
  const std::string& signatureDocument() const { return signatureDocument_; }
  // After verify, with the manifest read: false when a release manifest has no signed
  // SHA-256; otherwise `product` carries the signed digests and the serial is recorded.
  bool accept(tessel::product& product);

 private:
  bool refuse(signing::Refusal refusal, const std::string& detail);
  signing::Verdict check(const std::string& url, const std::string& manifest, const std::string& signatureDocument) const;

  std::vector<signing::PublicKey> keys_;
  brelin::filesystem::path dataFolder_;
  std::string url_;
  signing::Verdict verdict_;
  std::string signatureDocument_;
};

// The path of an http(s) URL as libcurl reads it ("/v1/products/.../linux.json"); empty
// when it has none.
std::string urlPath(const std::string& url);
