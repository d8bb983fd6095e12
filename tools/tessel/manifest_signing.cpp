/*
 * Signs product manifests and checks the signatures found in a tree. signingChoice reads the
 * options and the key, prepareSignature works out all the texts in memory, and writeSigned then
 * puts the files in place. A signature exists in two forms, a document beside the manifest and a
 * signed form that carries the manifest's bytes as well, and both are made from one signing. It
 * also lists the digests of the release manifests, which releaseDigests takes from the tree both
 * for signing and for checkSignatures, so a release manifest changed later shows up as a
 * difference.
 */
#include "manifest_signing.h"

#include <iostream>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "printable.h"
#include "secret_file.h"
#include "served_keys.h"
#include "signing/manifest_check.h"
#include "signing/signed_manifest.h"
#include "tessel/manifests.h"
#include "tree_index.h"

namespace publisher {
namespace {

// A key file is two short lines.
constexpr std::size_t keyFileLimit = 4096;

// Appends to the file name, so the result stays in the same folder. The path must have at least
// one component.
fs::path withSuffix(const fs::path& relative, std::string_view suffix) {
  fs::path file = relative;
  file.components.back() += suffix;
  return file;
}
fs::path signatureOf(const fs::path& relative) { return withSuffix(relative, signatureSuffix); }
fs::path signedFormOf(const fs::path& relative) { return withSuffix(relative, signing::signedManifestSuffix); }

// Signing and checking both take the URL path from here. It is part of what is signed, so the two
// must agree on its exact text.
std::string urlPathOf(const fs::path& relative) { return "/" + relative.toUnixyPath(); }

// In whole seconds, which prepareSignature also uses as the lowest serial it gives out.
signing::UtcTime now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The SHA-256 of every release manifest the product manifest lists, read from the tree.
std::optional<std::map<std::string, std::string>> releaseDigests(const fs::base_filesystem& filesystem,
                                                                 const fs::path& dist,
                                                                 const tessel::ProductManifest& product,
                                                                 std::string& error) {
  // Keyed by URL, so a release manifest listed twice gives one entry.
  std::map<std::string, std::string> digests;
  for (const auto& [component, releases] : product) {
    for (const tessel::Release& release : releases) {
      const std::string what = cli::printable(component + " " + release.version.name);
      const auto treeFile = treeFileOfUrl(release.manifest.url);
      // One release that cannot be digested fails the whole product, since a signature has to list
      // them all.
      if (!treeFile) {
        error = what + ": its release manifest " + cli::printable(release.manifest.url) + " is not in this tree";
        return std::nullopt;
      }
      const auto bytes = readBounded(filesystem, dist / fs::path::fromUnixyPath(*treeFile), manifestLimit, error);
      if (!bytes) {
        error = what + ": " + cli::printable(error);
        return std::nullopt;
      }
      // Compared before the digest is recorded; otherwise the signature would vouch for bytes
      // other than those the product manifest names.
      if (sha1(*bytes) != release.manifest.sha1) {
        error = what + ": " + *treeFile + " does not have the SHA-1 the product manifest says";
        return std::nullopt;
      }
      digests[release.manifest.url] = signing::sha256Hex(*bytes);
    }
  }
  return digests;
}

// The serial of the signature now beside the manifest, if it has one that reads.
std::optional<unsigned long long> currentSerial(const fs::base_filesystem& filesystem, const fs::path& file) {
  std::string error;
  const auto text = readBounded(filesystem, file, signing::maxSignatureDocumentSize, error);
  // A signature that is absent, unreadable or malformed gives the same empty answer and the reason
  // is dropped; prepareSignature then relies on the clock alone.
  if (!text) return std::nullopt;
  const auto document = signing::readManifestSignature(*text, error);
  if (!document) return std::nullopt;
  return document->serial;
}

}  // namespace

// Reads digits followed by one unit letter. "12h" gives the unit h and the count 12, so 12 * 3600
// = 43200 seconds.
std::optional<std::chrono::seconds> parseLifetime(std::string_view text) {
  // Twelve characters leave at most eleven digits, so `count` cannot overflow in the loop below.
  if (text.size() < 2 || text.size() > 12) return std::nullopt;
  const char unit = text.back();
  text.remove_suffix(1);
  unsigned long long count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned long long>(c - '0');
  }
  const unsigned long long perUnit = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
  constexpr unsigned long long longest = 3650ull * 86400;
  // An unknown unit has become 0 and is tested first, because it is the divisor. Dividing the
  // limit avoids a large product: for days it gives 3650, so "3650d" passes and "3651d" does not.
  if (perUnit == 0 || count == 0 || count > longest / perUnit) return std::nullopt;
  return std::chrono::seconds(count * perUnit);
}

// An empty result means that `status` has been set and the command should end. A result without a
// key is no error: it means that signing was not asked for, so callers must test `key` before they
// sign.
std::optional<SigningChoice> signingChoice(const cli::Command& command, const cli::Arguments& arguments,
                                           const fs::path& dist, int& status) {
  SigningChoice choice;
  // Parsed before the key is looked at, so a malformed lifetime is reported even when --sign-key
  // is absent too.
  if (arguments.has(expiresInOption.name)) {
    const std::string text = arguments.value(expiresInOption.name);
    const auto lifetime = parseLifetime(text);
    if (!lifetime) {
      status = cli::usageError(
          command, "--expires-in must be a number and s, m, h or d, at most 3650d, not " + cli::quoted(text));
      return std::nullopt;
    }
    choice.lifetime = *lifetime;
  }
  if (!arguments.has(signKeyOption.name)) {
    if (arguments.has(expiresInOption.name)) {
      status = cli::usageError(command, "--expires-in needs --sign-key");
      return std::nullopt;
    }
    return choice;
  }
  const std::string file = arguments.value(signKeyOption.name);
  std::string error;
  std::string warning;
  auto text = readSecretFile(fs::posix_filesystem(), fs::path::fromUnixyPath(file), keyFileLimit, error, warning);
  if (!text) {
    status = cli::fail(command.program, "cannot read the key: " + cli::printable(error));
    return std::nullopt;
  }
  // From here on `text` holds the secret, and both ways onward wipe it: this refusal, and the
  // parse below.
  if (const auto served = whereServed(fs::posix_filesystem(), dist, fs::path::fromUnixyPath(file), *text)) {
    signing::wipe(*text);
    status = cli::usageError(command, "the key file " + cli::quoted(file) + " is served by the tree, as " +
                                          cli::quoted(*served) + ", to everybody; keep it elsewhere");
    return std::nullopt;
  }
  if (!warning.empty()) std::cerr << command.program << ": warning: " << cli::printable(warning) << "\n";
  choice.key = signing::SigningKey::fromKeyFile(*text);
  // Wiped before the result is tested, so that a key file that does not parse leaves no text
  // behind either.
  signing::wipe(*text);
  if (!choice.key) {
    status = cli::fail(command.program, cli::quoted(file) + " is not a signing key made by 'tessel keygen'");
    return std::nullopt;
  }
  return choice;
}

// Writes nothing, so a failure leaves the tree as it was. `choice.key` must be set, since it is
// dereferenced without a test. `manifest` is the text to sign and need not be in the tree yet, but
// the release manifests it lists must be.
std::optional<PreparedSignature> prepareSignature(const fs::base_filesystem& filesystem, const fs::path& dist,
                                                  const fs::path& relative, const std::string& manifest,
                                                  const SigningChoice& choice, std::string& error) {
  const auto product = tessel::readProductManifest(manifest);
  if (!product) {
    error = cli::printable(relative.toUnixyPath()) + " is not a valid product manifest";
    return std::nullopt;
  }
  auto digests = releaseDigests(filesystem, dist, *product, error);
  if (!digests) return std::nullopt;

  PreparedSignature prepared;
  prepared.file = dist / signatureOf(relative);
  // Above the serial of the signature there now, and never below the time in seconds: a tree
  // rebuilt without its signatures still signs above what launchers have accepted.
  const signing::UtcTime signedAt = now();
  const auto previous = currentSerial(filesystem, prepared.file);
  const auto clock = static_cast<unsigned long long>(signedAt.time_since_epoch().count());
  // One more than this would wrap round to 0, below everything signed before.
  if (previous && *previous == ~0ull) {
    error = cli::printable(prepared.file.toUnixyPath()) + " has the highest serial there is";
    return std::nullopt;
  }
  // Takes the larger of the previous serial plus one and the clock. With a previous serial of 41
  // and a clock of 1700000000 the new one is 1700000000; signing again within that second gives
  // 1700000001.
  const signing::SigningRequest request{manifest, urlPathOf(relative), std::max(previous ? *previous + 1 : 1, clock),
                                        signedAt + choice.lifetime, std::move(*digests)};
  const auto document = signing::signManifest(*choice.key, request, error);
  if (!document) {
    error = cli::printable(relative.toUnixyPath()) + " cannot be signed: " + error;
    return std::nullopt;
  }
  prepared.text = signing::writeManifestSignature(*document);
  // The same signature document goes into both forms, so they share one serial and one expiry.
  signing::SignedManifest signedForm;
  signedForm.manifest = manifest;
  signedForm.signature = *document;
  prepared.signedText = signing::writeSignedManifest(signedForm);
  // Tested before anything is written. judge reads signed forms with the same limit, so a larger
  // one would fail its check.
  if (prepared.signedText.size() > signing::maxSignedManifestSize) {
    error = cli::printable(relative.toUnixyPath()) + " is too large for its signed form (" +
            byteText(prepared.signedText.size()) + ", at most " + byteText(signing::maxSignedManifestSize) + ")";
    return std::nullopt;
  }
  prepared.signedFile = dist / signedFormOf(relative);
  prepared.serial = document->serial;
  prepared.expires = document->expires;
  return prepared;
}

// Replaces up to three files, each atomically but not all together, so the order matters. The
// signed form comes first because it carries its own manifest and is complete by itself; the
// separate signature comes last, once the manifest it belongs to is in place. A null `manifest`
// means that the one in the tree stays. A failure stops there, keeps what was written, and says so
// in `error`.
bool writeSigned(const fs::base_filesystem& filesystem, const PreparedSignature& signature, const fs::path& productFile,
                 const std::string* manifest, std::string& error) {
  if (!writeAtomically(filesystem, signature.signedFile, signature.signedText, error)) return false;
  if (manifest != nullptr && !writeAtomically(filesystem, productFile, *manifest, error)) {
    error += " (its signed form is written)";
    return false;
  }
  if (!writeAtomically(filesystem, signature.file, signature.text, error)) {
    error +=
        " (the signed form and the manifest are written; builds from before the signed form refuse the "
        "manifest until its signature is: run 'tessel sign')";
    return false;
  }
  return true;
}

// Returns the reason to refuse writing the manifest unsigned, or an empty text when nothing stands
// against it.
std::string signedWithoutKey(const fs::base_filesystem& filesystem, const fs::path& dist, const fs::path& relative) {
  std::error_code ec;
  std::error_code signedError;
  // Both forms must be found absent without an error. A lookup that fails counts as signed, which
  // leads to a refusal and not to a signed manifest being replaced by an unsigned one.
  if (filesystem.symlink_status(dist / signatureOf(relative), ec).type == fs::file_type::not_found && !ec &&
      filesystem.symlink_status(dist / signedFormOf(relative), signedError).type == fs::file_type::not_found &&
      !signedError) {
    return {};
  }
  return cli::printable(relative.toUnixyPath()) +
         " is signed and launchers built with a key would refuse it unsigned: give --sign-key";
}

namespace {

// One form of a manifest's signature as launchers that trust `keys` judge it at `at`: the
// signed form (when `signedForm`) or the signature document beside the manifest.
signing::Verdict judge(const fs::base_filesystem& filesystem, const fs::path& file, bool signedForm,
                       const std::string& manifest, const std::string& urlPath,
                       const std::vector<signing::PublicKey>& keys, signing::UtcTime at) {
  std::error_code ec;
  // Asked before reading, so that a missing signature is reported as missing and not as malformed.
  if (filesystem.symlink_status(file, ec).type == fs::file_type::not_found) {
    return {signing::Refusal::Missing, "there is no " + cli::printable(file.components.back()), {}};
  }
  std::string error;
  const auto text = readBounded(filesystem, file,
                                signedForm ? signing::maxSignedManifestSize : signing::maxSignatureDocumentSize, error);
  if (!text) return {signing::Refusal::Malformed, cli::printable(error), {}};
  // The separate document holds no manifest, so the bytes read from the tree are handed over with
  // it.
  if (!signedForm) return signing::checkManifest(keys, {manifest, urlPath, *text}, at, 0);
  const auto document = signing::readSignedManifest(*text, error);
  if (!document) return {signing::Refusal::Malformed, error, {}};
  // checkSignedManifest sees only the bytes inside the signed form, so the comparison with the
  // manifest in the tree has to be made here.
  if (document->manifest != manifest) {
    // Builds with a key and builds without would be offered different releases.
    return {signing::Refusal::WrongManifest, "the signed form carries other bytes than the manifest beside it", {}};
  }
  return signing::checkSignedManifest(keys, *document, urlPath, at, 0);
}

}  // namespace

// Judges both forms for each product manifest and collects every problem without stopping at the
// first. A manifest gets a line in `report.signatures` only when both forms are accepted and list
// the release manifests as they are in the tree.
SignatureReport checkSignatures(const fs::base_filesystem& filesystem, const fs::path& dist,
                                const std::vector<fs::path>& products, const std::vector<signing::PublicKey>& keys,
                                signing::UtcTime at) {
  SignatureReport report;
  std::vector<std::string>& problems = report.problems;
  for (const fs::path& relative : products) {
    const std::string name = cli::printable(relative.toUnixyPath());
    std::string error;
    const auto manifest = readBounded(filesystem, dist / relative, manifestLimit, error);
    if (!manifest) {
      problems.push_back(cli::printable(error));
      continue;
    }
    const auto product = tessel::readProductManifest(*manifest);
    // Empty when the manifest does not parse or one of its releases fails; the signatures are
    // still judged in that case.
    const auto digests = product ? releaseDigests(filesystem, dist, *product, error) : std::nullopt;
    bool sound = true;
    signing::Verdict verdict;
    // The separate signature comes last on purpose: `verdict` outlives the loop, and the serial
    // and expiry reported below are taken from it.
    for (const bool signedForm : {true, false}) {
      const fs::path file = dist / (signedForm ? signedFormOf(relative) : signatureOf(relative));
      verdict = judge(filesystem, file, signedForm, *manifest, urlPathOf(relative), keys, at);
      const std::string what = signedForm ? name + " (its signed form)" : name;
      if (!verdict.accepted()) {
        problems.push_back(what + ": " + std::string(signing::describe(verdict.refusal)) + " (" + verdict.detail + ")");
        // Compares whole maps, so a missing, an additional or a changed release manifest counts as
        // a difference.
        sound = false;
      } else if (digests && *digests != verdict.signature.releaseManifests) {
        // Without digests the tree's own checks name what is wrong with the releases.
        problems.push_back(what + ": the signature does not list the release manifests as they are in the tree");
        sound = false;
      }
    }
    // Without digests nothing confirmed the release list, so the manifest is not reported as
    // signed even if both forms were accepted.
    if (sound && digests) {
      report.signatures.push_back(name + ": signed, serial " + std::to_string(verdict.signature.serial) + ", expires " +
                                  verdict.signature.expires);
    }
  }
  return report;
}

}  // namespace publisher
