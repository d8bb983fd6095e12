/*
 * Decides whether a manifest may be accepted, and makes the signatures that such a check accepts.
 * checkManifest() first parses the signature document, while checkSignedManifest() starts from one
 * already read; both end in check(), which puts the first failure into a Verdict. signManifest()
 * goes the other way, from a request through formProblem() and canonicalBytes() to a signed
 * document. Nothing is kept between calls, so the caller has to carry the accepted serial forward.
 */
#include "signing/manifest_check.h"

#include <algorithm>

#include "util/hex.h"

namespace signing {

// The views point at string literals and stay valid for the whole run. The return after the switch
// serves a value outside the enumeration.
std::string_view describe(Refusal refusal) {
  switch (refusal) {
    case Refusal::None: return "The update information is signed";
    case Refusal::Missing: return "The update information is not signed";
    case Refusal::Malformed: return "The signature of the update information cannot be read";
    case Refusal::BadSignature: return "The update information has a bad signature";
    case Refusal::WrongPath: return "The signature belongs to other update information";
    case Refusal::WrongManifest: return "The update information does not match its signature";
    case Refusal::Expired: return "The update information has expired";
    case Refusal::RolledBack: return "The update information is older than what this installation has already seen";
    case Refusal::Uncovered: return "The signature does not cover every release the update information names";
    case Refusal::SerialsUnknown:
      return "The update information cannot be checked against what this installation has already seen";
  }
  return "The update information was refused";
}

namespace {

// The order of the tests decides which refusal is reported: a document that is both expired and
// wrongly signed gives BadSignature. The document is taken by value and moved into the verdict, so
// callers get its fields even with a refusal.
Verdict check(const std::vector<PublicKey>& keys, ManifestSignature document, std::string_view manifest,
              std::string_view urlPath, UtcTime now, unsigned long long highestAcceptedSerial) {
  Verdict verdict;
  verdict.signature = std::move(document);
  const ManifestSignature& d = verdict.signature;

  // Nothing of the document is believed before its signature is.
  const std::string message = canonicalBytes(d);
  // Text that does not decode becomes an empty signature, which verifyDetached() rejects by its
  // length, so it ends as BadSignature.
  const std::string signature = util::fromHex(d.signature).value_or(std::string());
  // One matching key is enough, which lets old and new keys overlap. With no keys any_of is false
  // and every document is refused.
  const bool signedByTrustedKey =
      std::any_of(keys.begin(), keys.end(), [&](const PublicKey& k) { return verifyDetached(k, signature, message); });
  if (!signedByTrustedKey) {
    verdict.refusal = Refusal::BadSignature;
    verdict.detail = "it was not made by a trusted key";
  } else if (d.path != urlPath) {
    verdict.refusal = Refusal::WrongPath;
    verdict.detail = "the signature names another URL path";
  } else if (d.sha256 != sha256Hex(manifest)) {
    verdict.refusal = Refusal::WrongManifest;
    verdict.detail = "the manifest's SHA-256 differs from the signed one";
  } else if (parseUtcTime(d.expires).value() <= now) {
    verdict.refusal = Refusal::Expired;
    verdict.detail = "it expired at " + d.expires;
  } else if (d.serial < highestAcceptedSerial) {
    verdict.refusal = Refusal::RolledBack;
    verdict.detail = "serial " + std::to_string(d.serial) + " is lower than the accepted serial " +
                     std::to_string(highestAcceptedSerial);
  }
  return verdict;
}

}  // namespace

Verdict checkManifest(const std::vector<PublicKey>& keys, const ManifestToCheck& fetched, UtcTime now,
                      unsigned long long highestAcceptedSerial) {
  std::string problem;
  std::optional<ManifestSignature> document = readManifestSignature(fetched.signatureDocument, problem);
  if (!document) return Verdict{Refusal::Malformed, problem, {}};
  return check(keys, std::move(*document), fetched.manifest, fetched.urlPath, now, highestAcceptedSerial);
}

Verdict checkSignedManifest(const std::vector<PublicKey>& keys, const SignedManifest& fetched, std::string_view urlPath,
                            UtcTime now, unsigned long long highestAcceptedSerial) {
  return check(keys, fetched.signature, fetched.manifest, urlPath, now, highestAcceptedSerial);
}

// Neither the expiry nor the serial is compared with anything here, so choosing a serial no lower
// than the last one is up to the caller.
std::optional<ManifestSignature> signManifest(const SigningKey& key, const SigningRequest& request,
                                              std::string& problem) {
  ManifestSignature d;
  d.path = request.urlPath;
  d.sha256 = sha256Hex(request.manifest);
  d.serial = request.serial;
  d.expires = formatUtcTime(request.expires);
  d.releaseManifests = request.releaseManifests;
  d.signature = std::string(2 * signatureSize, '0');  // a placeholder of the right form, for the check
  // Checked before the key is used, with the same rules a reader applies, so a document that
  // readers would refuse for its form is not signed.
  problem = formProblem(d);
  if (!problem.empty()) return std::nullopt;
  // canonicalBytes() leaves the signature field out, so the zeros put there for the check do not
  // affect what is signed.
  d.signature = util::toHex(key.sign(canonicalBytes(d)));
  return d;
}

}  // namespace signing
