/*
 * Defines the signature document's accepted form and the exact bytes that are signed. Reading goes
 * through detail::readDocument() for size and JSON and then through formProblem() for the fields.
 * canonicalBytes() builds the signed text from the fields and not from the JSON, so layout and key
 * order in the file do not matter. It does no checking itself, so formProblem() has to pass first.
 */
#include "signing/manifest_signature.h"

#include <sodium.h>

#include <algorithm>

#include "reflection/json.h"
#include "signing/document_reader.h"
#include "signing/keys.h"
#include "signing/utc_time.h"
#include "util/hex.h"

namespace signing {
namespace {

// Opens each signed message, so a signature made by the same key over another kind of text does
// not fit here. Changing it invalidates existing signatures.
constexpr std::string_view domain = "blockvale-manifest-signature-v1\n";

bool isLowerHex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Text that can stand on a line of the canonical form: not empty, no control character.
bool isLineText(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

std::string detail::printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 160)) out += c >= 0x20 && c < 0x7f ? c : '?';
  return out;
}

std::string formProblem(const ManifestSignature& d) {
  // isLineText() goes first because front() must not be called on an empty string.
  if (!isLineText(d.path) || d.path.front() != '/') return "path is not a URL path";
  // Lower case is required because digests are compared as text, where "AB" and "ab" differ.
  if (!isLowerHex(d.sha256, 64)) return "sha256 is not 64 lower-case hexadecimal digits";
  if (!parseUtcTime(d.expires)) return "expires is not a time of the form 2026-03-01T12:00:00Z";
  for (const auto& [url, digest] : d.releaseManifests) {
    if (!isLineText(url)) return "a release manifest URL is empty or holds a control character";
    if (!isLowerHex(digest, 64)) return "a release manifest's SHA-256 is not 64 lower-case hexadecimal digits";
  }
  if (!isLowerHex(d.signature, 2 * signatureSize)) return "signature is not 128 lower-case hexadecimal digits";
  return {};
}

// Each field stands on its own line, so a line break inside one could pass for another field;
// formProblem() rules that out. The signer and the checker must produce identical bytes, down to
// the order of the releases.
std::string canonicalBytes(const ManifestSignature& d) {
  std::string out(domain);
  out += "path " + d.path + "\n";
  out += "sha256 " + d.sha256 + "\n";
  out += "serial " + std::to_string(d.serial) + "\n";
  out += "expires " + d.expires + "\n";
  // The digest has a fixed length and comes first, so a URL containing blanks still reads
  // unambiguously to the end of the line.
  for (const auto& [url, digest] : d.releaseManifests) out += "release " + digest + " " + url + "\n";
  return out;
}

std::optional<ManifestSignature> readManifestSignature(std::string_view text, std::string& problem) {
  auto document = detail::readDocument<ManifestSignature>(text, maxSignatureDocumentSize, "ManifestSignature.json",
                                                          "the signature file", "a signature document", problem);
  // The assignment leaves problem empty on success, and otherwise holding the first fault found.
  if (document && !(problem = formProblem(*document)).empty()) return std::nullopt;
  return document;
}

std::string writeManifestSignature(const ManifestSignature& document) {
  return reflection::json::toStyledText(reflection::json::serialize(document)) + "\n";
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return util::toHex(digest, sizeof digest);
}

}  // namespace signing
