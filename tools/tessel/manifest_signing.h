// Signing the product manifests of a tree, for launchers built with a key. Beside each
// product manifest "<name>.json" lie its signed form "<name>.json.signed", the manifest's
// bytes and their signature document in one file, which launchers with a key read, and
// "<name>.json.sig", the signature document alone, which the keyed builds from before the
// signed form read with the manifest. The document names the manifest's URL path and
// SHA-256, a serial above every earlier one, an expiry, and the SHA-256 of every release
// manifest it lists. A signed product manifest is never rewritten without the key, since
// launchers would refuse it. The secret key is read from its file and never printed,
// logged or written anywhere else. Main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "dist_tree.h"
#include "signing/keys.h"
#include "signing/utc_time.h"

namespace publisher {

inline constexpr std::string_view signatureSuffix = ".sig";

inline const cli::Option signKeyOption{"sign-key", "FILE",
                                       "sign the product manifest with the key in FILE (made by 'tessel keygen')"};
inline const cli::Option expiresInOption{
    "expires-in", "TIME", "how long the signature holds: a number and s, m, h or d (default: 30d, at most 3650d)"};

// "30d", "12h", "90m", "3600s": at least a second, at most 3650 days.
std::optional<std::chrono::seconds> parseLifetime(std::string_view text);

// What --sign-key and --expires-in ask for: no key when --sign-key is not given. A key file
// that cannot be read, is not a key, or lies inside the tree (which is served) is an error.
struct SigningChoice {
  std::optional<signing::SigningKey> key;
  std::chrono::seconds lifetime = std::chrono::days(30);
};
std::optional<SigningChoice> signingChoice(const cli::Command& command, const cli::Arguments& arguments,
                                           const fs::path& dist, int& status);

// The signed form and the signature document for new bytes of the product manifest at
// `relative` in the tree, ready to be written beside it. Every release manifest it lists
// must be in the tree with the SHA-1 the product manifest says; empty with `error` set
// otherwise.
struct PreparedSignature {
  fs::path signedFile;  // in the tree
  std::string signedText;
  fs::path file;
  std::string text;
  unsigned long long serial = 0;
  std::string expires;
};
std::optional<PreparedSignature> prepareSignature(const fs::base_filesystem& filesystem, const fs::path& dist,
                                                  const fs::path& relative, const std::string& manifest,
                                                  const SigningChoice& choice, std::string& error);

// Writes the signed form first, which stands on its own, then the product manifest's new
// bytes when `manifest` is given (at `productFile`), then the signature document beside
// it. On failure `error` names the file not written and what was written before it.
bool writeSigned(const fs::base_filesystem& filesystem, const PreparedSignature& signature, const fs::path& productFile,
                 const std::string* manifest, std::string& error);

// For a command about to rewrite the product manifest at `relative` without a key: the
// message that refuses it when the manifest is signed; empty when it is not.
std::string signedWithoutKey(const fs::base_filesystem& filesystem, const fs::path& dist, const fs::path& relative);

// The signatures of product manifests as launchers that trust `keys` see them at `now`:
// a line per sound signature (its serial and expiry), and a problem per manifest whose
// signed form or signature document is missing, not made by one of the keys, not for
// these bytes or this path, expired, or not listing the release manifests as they are in
// the tree.
struct SignatureReport {
  std::vector<std::string> signatures;
  std::vector<std::string> problems;
};
SignatureReport checkSignatures(const fs::base_filesystem& filesystem, const fs::path& dist,
                                const std::vector<fs::path>& products, const std::vector<signing::PublicKey>& keys,
                                signing::UtcTime now);

}  // namespace publisher
