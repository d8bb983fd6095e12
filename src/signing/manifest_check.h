// The client's check of a product manifest against its signature document: signed by a key
// the build trusts, for this manifest's URL path and bytes, not expired, and not older than
// the newest this installation has accepted (a replayed older release is refused, so is a
// manifest frozen past its expiry). Pure: the caller fetches, supplies the time and the
// highest serial accepted so far, and stores the new serial once the check has passed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/keys.h"
#include "signing/manifest_signature.h"
#include "signing/signed_manifest.h"
#include "signing/utc_time.h"

namespace signing {

enum class Refusal {
  None,
  Missing,        // no signature document could be had
  Malformed,      // too large, not JSON, or a field out of form
  BadSignature,   // not signed by a trusted key
  WrongPath,      // signed for another manifest URL
  WrongManifest,  // the manifest's bytes are not the ones signed
  Expired,
  RolledBack,      // a serial lower than one already accepted
  Uncovered,       // a release manifest the product manifest names has no signed SHA-256
  SerialsUnknown,  // the serials this installation accepted before cannot be read
};

// The player-facing sentence, without a full stop: "The update information has expired".
std::string_view describe(Refusal refusal);

struct Verdict {
  Refusal refusal = Refusal::None;
  std::string detail;           // what exactly was wrong; no text of the document is quoted
  ManifestSignature signature;  // as read; trustworthy only when accepted()

  bool accepted() const { return refusal == Refusal::None; }
};

struct ManifestToCheck {
  std::string_view manifest;  // the product manifest's bytes as received
  std::string_view urlPath;   // the path of the URL it was fetched from
  std::string_view signatureDocument;
};

// REQUIRES: keys is not empty.
Verdict checkManifest(const std::vector<PublicKey>& keys, const ManifestToCheck& fetched, UtcTime now,
                      unsigned long long highestAcceptedSerial);
// The same checks of a signed form (already read) fetched from `urlPath` minus its suffix.
// REQUIRES: keys is not empty.
Verdict checkSignedManifest(const std::vector<PublicKey>& keys, const SignedManifest& fetched, std::string_view urlPath,
                            UtcTime now, unsigned long long highestAcceptedSerial);

// A new signature document for a manifest. Empty optional with `problem` set when a field
// cannot be signed (a path or URL with a control character).
struct SigningRequest {
  std::string manifest;
  std::string urlPath;
  unsigned long long serial = 0;
  UtcTime expires;
  std::map<std::string, std::string> releaseManifests;  // URL -> SHA-256
};
std::optional<ManifestSignature> signManifest(const SigningKey& key, const SigningRequest& request,
                                              std::string& problem);

}  // namespace signing
