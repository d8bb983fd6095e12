// The signature document published beside a product manifest, at the manifest's URL with
// ".sig" appended. It names the manifest (its URL path and SHA-256), a serial that grows
// with every signing, an expiry, and the SHA-256 of every release manifest the product
// manifest names; one Ed25519 signature covers all of it in the canonical form below.
// Builds without a key never ask for it, so the product manifest itself stays as it was.
// Pure functions and plain values; any thread may call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "reflection/registry.h"

namespace signing {

// The largest signature document read: room for some five thousand release manifests.
inline constexpr std::size_t maxSignatureDocumentSize = 1024 * 1024;

struct ManifestSignature : reflection::ReflectedStruct {
  std::string path;                                     // URL path of the product manifest
  std::string sha256;                                   // of the product manifest's bytes
  unsigned long long serial = 0;                        // grows with every signing of this manifest
  std::string expires;                                  // ISO 8601 UTC, "2026-03-01T12:00:00Z"
  std::map<std::string, std::string> releaseManifests;  // release manifest URL -> SHA-256
  std::string signature;                                // Ed25519 over canonicalBytes(), hexadecimal

  static void reflect(reflection::StructBuilder<ManifestSignature>& b) {
    b.field(&ManifestSignature::path, "path");
    b.field(&ManifestSignature::sha256, "sha256");
    b.field(&ManifestSignature::serial, "serial");
    b.field(&ManifestSignature::expires, "expires");
    b.field(&ManifestSignature::releaseManifests, "releaseManifests");
    b.field(&ManifestSignature::signature, "signature");
  }
};

// What the signature covers, one field per line after the domain line, every digest in
// lower-case hexadecimal, the release manifests in byte order of their URLs:
//   blockvale-manifest-signature-v1
//   path <URL path>
//   sha256 <64 digits>
//   serial <decimal>
//   expires <YYYY-MM-DDTHH:MM:SSZ>
//   release <64 digits> <URL>        (one line per release manifest)
// No field may hold a control character, so the lines cannot be read two ways.
// REQUIRES: formProblem(document) is empty.
std::string canonicalBytes(const ManifestSignature& document);

// Empty when every field has its form (the signature itself included); otherwise what is
// wrong, naming the field and never quoting its text.
std::string formProblem(const ManifestSignature& document);

// The document read from JSON; empty with `problem` set when the text is larger than
// maxSignatureDocumentSize, is not such a document (an unknown key is refused too), or a
// field does not have its form.
std::optional<ManifestSignature> readManifestSignature(std::string_view text, std::string& problem);

// The document as JSON text, keys in byte order.
std::string writeManifestSignature(const ManifestSignature& document);

// SHA-256 of bytes, 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace signing
