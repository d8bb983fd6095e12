// blockvale-logdecrypt: the key holder's tool for hidden log messages.
//   blockvale-logdecrypt keygen FILE               writes a new key pair to FILE
//   blockvale-logdecrypt decrypt --key FILE LOG    prints LOG with hidden messages as text
// Exit status: 0 when every hidden message decrypted, 1 when some did not, 2 on bad usage
// or an unreadable file.
#include <sodium.h>

#include <iostream>
#include <string>

#include "command_line.h"
#include "fs/posix_filesystem.h"
#include "log_decryptor.h"
#include "printable.h"
#include "secret_file.h"
#include "util/hex.h"

namespace {

// The initialisers follow the field order of cli::Command. The empty braces mean no options of its
// own, leaving just the --help that the parser adds.
const cli::Command keygenCommand{
    "blockvale-logdecrypt keygen",
    "FILE",
    "Makes a key pair for hidden log messages: writes it to FILE (a new file, readable by you\n"
    "alone) and prints the public key.",
    {},
    {"FILE"},
    "Build with -DBLOCKVALE_LOG_PUBLIC_KEY=<the printed key>. FILE's private key reads every\n"
    "hidden message of those builds: keep it private, out of version control. An existing FILE\n"
    "is never overwritten."};

// The 0 and true in the key option mean no short form and required, so parse refuses a command
// line without it and decrypt can read the value without asking.
const cli::Command decryptCommand{
    "blockvale-logdecrypt decrypt",
    "--key FILE LOG",
    "Prints the log LOG with its hidden messages decrypted.",
    {{"key", "FILE", "the key file that keygen wrote, or a file holding only the private key", 0, true}},
    {"LOG"},
    "A line that cannot be decrypted (another key, damaged text) says so in place; the others\n"
    "still decode. Exit status 0 when every hidden message decrypted, 1 when some did not, 2 on\n"
    "bad usage or a file that cannot be read."};

std::string overview() {
  return "Usage: blockvale-logdecrypt COMMAND [options]\n"
         "Reads the hidden messages of Blockvale launcher logs.\n\n"
         "Commands:\n"
         "  keygen    make a new key pair\n"
         "  decrypt   print a log with its hidden messages decrypted\n\n"
         "'blockvale-logdecrypt COMMAND --help' tells more of each.\n"
         "  -h, --help     show this help and exit\n"
         "  --version      show the version and exit\n";
}

std::string keyHex(const logdecrypt::Key& key) { return util::toHex(key.data(), key.size()); }

int keygen(int argc, char** argv) {
  const cli::Parsed parsed = cli::parse(keygenCommand, argc, argv);
  // Without arguments, parse has already printed the help or the usage error, and its status is
  // the exit status.
  if (!parsed.arguments) return parsed.status;
  // Index 0 exists because parse accepts exactly as many operands as the command names, here one.
  const std::string file = parsed.arguments->operands()[0];
  logdecrypt::KeyPair pair = logdecrypt::generateKeyPair();
  std::string privateHex = keyHex(pair.privateKey);
  // Written in the form parseKeyFile reads: it skips the # line and the public-key line, then
  // takes the private-key line.
  std::string text = "# Build with -DBLOCKVALE_LOG_PUBLIC_KEY=<public-key>; keep this file private.\npublic-key: ";
  text += keyHex(pair.publicKey) + "\nprivate-key: " + privateHex + "\n";
  std::string error;
  const bool written = publisher::writeNewSecretFile(brelin::filesystem::posix_filesystem(),
                                                     brelin::filesystem::path::fromUnixyPath(file), text, error);
  // Clears these buffers before the result is looked at, so a failed write passes through here
  // too. sodium_memzero is used because a compiler may drop a plain memset on memory that is not
  // read again.
  for (std::string* secret : {&text, &privateHex}) sodium_memzero(secret->data(), secret->size());
  sodium_memzero(pair.privateKey.data(), pair.privateKey.size());
  if (!written) return cli::fail(keygenCommand.program, cli::printable(error));
  // Printed only once the file is written, so a public key is not handed out when its private half
  // could not be stored.
  std::cout << keyHex(pair.publicKey) << '\n';
  return cli::success;
}

int decrypt(int argc, char** argv) {
  const cli::Parsed parsed = cli::parse(decryptCommand, argc, argv);
  if (!parsed.arguments) return parsed.status;
  const std::string keyFile = parsed.arguments->value("key");
  const std::string logFile = parsed.arguments->operands()[0];
  // A key file holds two lines of 64 digits and a comment: far less than this.
  constexpr std::size_t keyFileLimit = 4096;
  std::string error;
  std::string warning;
  auto keyText =
      publisher::readSecretFile(brelin::filesystem::posix_filesystem(),
                                brelin::filesystem::path::fromUnixyPath(keyFile), keyFileLimit, error, warning);
  if (!keyText) {
    // fail() is used for its message alone. Its return value is 1, which here means undecrypted
    // messages, so an unreadable file returns usage, 2, instead.
    cli::fail(decryptCommand.program,
              "cannot read the key file " + cli::quoted(keyFile) + ": " + cli::printable(error));
    return cli::usage;
  }
  // A warning goes to standard error and does not stop the work, so standard output holds just the
  // log.
  if (!warning.empty()) std::cerr << decryptCommand.program << ": warning: " << cli::printable(warning) << "\n";
  const auto keys = logdecrypt::parseKeyFile(*keyText, error);
  // The key text is cleared as soon as it is parsed, and before the result is tested, so an
  // unusable key file is cleared as well.
  sodium_memzero(keyText->data(), keyText->size());
  if (!keys) {
    // The error can go out unescaped: parseKeyFile sets fixed sentences and puts no text from the
    // file in them.
    cli::fail(decryptCommand.program, cli::quoted(keyFile) + ": " + error);
    return cli::usage;
  }
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  brelin::filesystem::file_handle log =
      fs.open_regular_file(brelin::filesystem::path::fromUnixyPath(logFile), false, ec);
  if (!log) {
    cli::fail(decryptCommand.program,
              "cannot read the log file " + cli::quoted(logFile) + ": " + cli::printable(ec.message()));
    return cli::usage;
  }
  logdecrypt::LogDecryptor decryptor(*keys);
  std::size_t failures = 0;
  // A player's log, hidden messages included, may carry anything: no control character of it
  // reaches the reader's terminal. A line is held whole up to a bound far above the longest
  // hidden message; a longer one is no hidden message and passes through in pieces as it is.
  constexpr std::size_t lineLimit = 1 << 20;
  std::string line;
  bool overlong = false;
  // Finishes one line and resets the state for the next. When pieces of the line were already
  // printed, only its tail is left, so it is printed without decryption and does not count as a
  // failure.
  auto endLine = [&] {
    bool failed = false;
    std::cout << cli::printable(overlong ? line : decryptor.decryptLine(line, failed)) << '\n';
    failures += failed ? 1 : 0;
    line.clear();
    overlong = false;
  };
  std::string block;
  // The loop ends on a failed read or on an empty block; ec, tested after the loop, tells the two
  // apart.
  while (fs.read_file(log, block, 64 * 1024, ec) && !block.empty()) {
    // Cuts the block into lines. For "ab\ncd", the first pass completes ab and moves to 3; the
    // second appends cd, which waits in line for the next block, and moves to 6, past the end.
    for (std::size_t at = 0; at < block.size();) {
      const std::size_t newline = block.find('\n', at);
      const std::size_t end = newline == std::string::npos ? block.size() : newline;
      line.append(block, at, end - at);
      if (newline != std::string::npos) {
        // The bound is tested only when the rest of the block has no line feed, so a line can
        // exceed 1048576 bytes by up to a block before it is flushed.
        endLine();
      } else if (line.size() > lineLimit) {
        std::cout << cli::printable(line);
        line.clear();
        overlong = true;
      }
      at = end + 1;
    }
  }
  // A read error outranks failed messages: the status is 2 whatever the count. Lines already
  // printed stand, but an unfinished one still in memory is not shown.
  if (ec) {
    cli::fail(decryptCommand.program,
              "cannot read the log file " + cli::quoted(logFile) + ": " + cli::printable(ec.message()));
    return cli::usage;
  }
  // Completes a last line that has no line feed. The overlong test covers a line whose pieces were
  // all flushed, leaving line empty but its output still without a line end.
  if (!line.empty() || overlong) endLine();
  if (failures > 0) {
    return cli::fail(decryptCommand.program, std::to_string(failures) +
                                                 (failures == 1 ? " hidden message" : " hidden messages") +
                                                 " could not be decrypted");
  }
  return cli::success;
}

}  // namespace

int main(int argc, char** argv) {
  // An empty command stands for a missing one and reaches the message at the end.
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << overview();
    return cli::success;
  }
  if (command == "--version") {
    std::cout << cli::versionText("blockvale-logdecrypt") << '\n';
    return cli::success;
  }
  // Shifts the arguments by one so that argv[0] is the command word, as parse requires.
  if (command == "keygen") return keygen(argc - 1, argv + 1);
  if (command == "decrypt") return decrypt(argc - 1, argv + 1);
  // A missing or unknown command gets the same text as --help, but on standard error and with
  // status 2.
  std::cerr << "blockvale-logdecrypt: "
            << (command.empty() ? std::string("a command is needed") : "unknown command " + cli::quoted(command))
            << "\n"
            << overview();
  return cli::usage;
}
