/*
 * Reads and writes the signed form; a document that parses is still refused when its nested
 * signature document lacks its form.
 */
#include "signing/signed_manifest.h"

#include "reflection/json.h"
#include "signing/document_reader.h"

namespace signing {

std::optional<SignedManifest> readSignedManifest(std::string_view text, std::string& problem) {
  auto document = detail::readDocument<SignedManifest>(text, maxSignedManifestSize, "SignedManifest.json",
                                                       "the signed manifest", "a signed product manifest", problem);
  // The assignment empties `problem` for an accepted document; after a failed read it is skipped,
  // keeping the reader's message.
  if (document && !(problem = formProblem(document->signature)).empty()) return std::nullopt;
  return document;
}

std::string writeSignedManifest(const SignedManifest& document) {
  return reflection::json::toStyledText(reflection::json::serialize(document)) + "\n";
}

}  // namespace signing
