// The signed form of a product manifest, published at the manifest's URL with ".signed"
// appended: one document that carries the manifest's bytes and their signature document
// together. A cache fills it in one piece, so it can never pair a manifest with another
// manifest's signature, as two objects filled at different moments can. Builds with a key
// read this form; builds without one read the plain manifest and never ask for it.
// Pure functions and plain values; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "signing/manifest_signature.h"

namespace signing {

inline constexpr std::string_view signedManifestSuffix = ".signed";

// The largest signed form read, and written: a product manifest of 4 MiB escaped as JSON
// text (tabs, line breaks and quotes take two bytes each) and its signature document.
inline constexpr std::size_t maxSignedManifestSize = 10 * 1024 * 1024;

struct SignedManifest : reflection::ReflectedStruct {
  std::string manifest;         // the product manifest's bytes, exactly as signed
  ManifestSignature signature;  // the document that signs them

  static void reflect(reflection::StructBuilder<SignedManifest>& b) {
    b.field(&SignedManifest::manifest, "manifest");
    b.field(&SignedManifest::signature, "signature");
  }
};

// The signed form read from JSON; empty with `problem` set when the text is larger than
// maxSignedManifestSize, is not such a document (an unknown key is refused too), or its
// signature document does not have its form. Nothing of it is checked against a key here.
std::optional<SignedManifest> readSignedManifest(std::string_view text, std::string& problem);

// The signed form as JSON text, keys in byte order.
std::string writeSignedManifest(const SignedManifest& document);

}  // namespace signing
