// tessel keygen: makes the key pair that signs product manifests. tessel sign: signs the
// product manifest of a product URL and its channels' again, with a later expiry and the
// next serial, without a new release.
#include <iostream>

#include "fs/posix_filesystem.h"
#include "ledger.h"
#include "manifest_signing.h"
#include "printable.h"
#include "publisher.h"
#include "secret_file.h"
#include "served_keys.h"
#include "tree_index.h"
#include "tree_lock.h"

namespace publisher {
namespace {

// runKeygen takes operand 0 without a check of its own, so KEYFILE has to stay a declared operand
// here.
const cli::Command keygenCommand{
    "tessel keygen",
    "KEYFILE",
    "Makes a key pair for signing product manifests: writes the secret key to KEYFILE (a new\n"
    "file, readable by you alone) and prints the public key.",
    {quietOption},
    {"KEYFILE"},
    "Build the launchers with -DBLOCKVALE_MANIFEST_PUBLIC_KEY=<the printed key>; they then take\n"
    "only product manifests signed with KEYFILE ('tessel publish --sign-key KEYFILE'). Keep\n"
    "KEYFILE out of the tree and out of version control: a KEYFILE inside a distribution tree is\n"
    "refused."};

const cli::Command signCommand{
    "tessel sign",
    "DIST --sign-key FILE [options]",
    "Signs the product manifest and its channels' again, with the next serial and a new expiry.",
    {{signKeyOption.name, signKeyOption.valueName, signKeyOption.help, 0, true},
     expiresInOption,
     productUrlOption,
     quietOption},
    {"DIST"},
    "Launchers built with a key refuse a product manifest whose signature has expired; sign them\n"
    "again well before that (a weekly job, say, for each product URL the launchers read)."};

}  // namespace

int runKeygen(int argc, char** argv) {
  cli::Parsed parsed = cli::parse(keygenCommand, argc, argv);
  if (!parsed.arguments) return parsed.status;
  const std::string file = parsed.arguments->operands()[0];
  // Tested before a key is generated, so a refused location leaves neither a file nor a key in
  // memory.
  if (const auto tree = treeHolding(fs::posix_filesystem(), fs::path::fromUnixyPath(file))) {
    return cli::usageError(keygenCommand, cli::quoted(file) + " would lie inside the distribution tree " +
                                              cli::quoted(tree->toUnixyPath()) +
                                              ", which is served to everybody; keep the key elsewhere");
  }
  const signing::SigningKey key = signing::SigningKey::generate();
  std::string text = key.keyFileText();
  std::string error;
  const bool written = writeNewSecretFile(fs::posix_filesystem(), fs::path::fromUnixyPath(file), text, error);
  // Wiped before the result is looked at, so the text is cleared on failure as well.
  signing::wipe(text);
  if (!written) return cli::fail(keygenCommand.program, cli::printable(error));
  // Reached only once the secret key is in its file, so no public key is printed without its
  // counterpart. The hex key and a newline are all that this function itself writes to standard
  // output.
  std::cout << signing::toHex(key.publicKey()) << "\n";
  return cli::success;
}

// Works in three steps: settle the arguments and the key, prepare every signature in memory under
// the tree's lock, then write them. Up to the writing, a failure leaves the manifests as they
// were.
int runSign(int argc, char** argv) {
  int status = cli::success;
  // This call and signingChoice put the exit status into status when they return nothing, which
  // may follow from the arguments alone.
  const auto tree = startTreeCommand(signCommand, argc, argv, status);
  if (!tree) return status;
  const auto choice = signingChoice(signCommand, tree->arguments, tree->dist, status);
  if (!choice) return status;

  const fs::posix_filesystem filesystem;
  std::string error;
  // Taken before the ledger is read and held until the function returns, so the ledger, the
  // manifests and the new signatures all belong to one locked run.
  const auto lock = TreeLock::acquire(filesystem, tree->dist, nullptr, error);
  if (!lock) return cli::fail(signCommand.program, cli::printable(error));
  const auto ledger = readLedger(filesystem, tree->dist, error);
  if (!ledger) return cli::fail(signCommand.program, cli::printable(error) + "; nothing was signed");
  const std::vector<fs::path> products = familyFiles(filesystem, tree->dist, tree->product.relative, *ledger);
  // Without this test a URL that matches nothing would pass both loops and end in success with
  // nothing signed.
  if (products.empty()) {
    return cli::fail(signCommand.program,
                     "no product manifest at " + cli::printable(tree->product.url) + " in this tree");
  }

  // Every signature is made before any is written: all or nothing.
  std::vector<PreparedSignature> prepared;
  for (const fs::path& product : products) {
    const auto text = readBounded(filesystem, tree->dist / product, manifestLimit, error);
    // When the read failed, preparing is skipped and error still holds the reason for the message
    // below.
    auto signature = text ? prepareSignature(filesystem, tree->dist, product, *text, *choice, error) : std::nullopt;
    if (!signature) return cli::fail(signCommand.program, cli::printable(error) + "; nothing was signed");
    // Filled in the order of products, with a return on each failure, so prepared[i] belongs to
    // products[i] in the loop below.
    prepared.push_back(std::move(*signature));
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // From here on files change, which is why this message does not say that nothing was signed:
    // if the second of three writes fails, the first manifest is already written and noted.
    if (!writeSigned(filesystem, prepared[i], {}, nullptr, error)) {
      return cli::fail(signCommand.program, cli::printable(error));
    }
    notes(tree->arguments) << cli::printable(products[i].toUnixyPath()) << ": serial " << prepared[i].serial
                           << ", expires " << prepared[i].expires << "\n";
  }
  return cli::success;
}

}  // namespace publisher
