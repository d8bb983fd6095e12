#include "signing/signed_manifest.h"

#include "reflection/json.h"

namespace signing {

std::optional<SignedManifest> readSignedManifest(std::string_view text, std::string& problem) {
  if (text.size() > maxSignedManifestSize) {
    problem = "the signed manifest is larger than " + std::to_string(maxSignedManifestSize) + " bytes";
    return std::nullopt;
  }
  reflection::json::ParseRootContext context("SignedManifest.json");
  SignedManifest document;
  reflection::json::fromString(document, text, context);
  if (context.hasErrors()) {
    // Locations and messages name keys of outside text: the reason stays ours.
    problem = "the signed manifest is not a signed product manifest";
    return std::nullopt;
  }
  problem = formProblem(document.signature);
  if (!problem.empty()) return std::nullopt;
  return document;
}

std::string writeSignedManifest(const SignedManifest& document) {
  return reflection::json::toStyledText(reflection::json::serialize(document)) + "\n";
}

}  // namespace signing
