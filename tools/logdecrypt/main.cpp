// blockvale-logdecrypt: the key holder's tool for hidden log messages.
//   blockvale-logdecrypt keygen                    prints a new key pair
//   blockvale-logdecrypt decrypt --key FILE LOG    prints LOG with hidden messages as text
// Exit status: 0 when every hidden message decrypted, 1 when some did not, 2 on bad usage
// or an unreadable file.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "log_decryptor.h"

namespace {

int usage() {
  std::cerr << "usage: blockvale-logdecrypt keygen\n"
               "       blockvale-logdecrypt decrypt --key FILE LOG\n";
  return 2;
}

int keygen() {
  const logdecrypt::KeyPair pair = logdecrypt::generateKeyPair();
  std::cout << "# Build with -DBLOCKVALE_LOG_PUBLIC_KEY=<public-key>; keep this file private.\n"
            << "public-key: " << logdecrypt::toHex(pair.publicKey) << '\n'
            << "private-key: " << logdecrypt::toHex(pair.privateKey) << '\n';
  return 0;
}

int decrypt(const std::string& keyFile, const std::string& logFile) {
  std::ifstream keyStream(keyFile);
  if (!keyStream) {
    std::cerr << "blockvale-logdecrypt: cannot read key file " << keyFile << '\n';
    return 2;
  }
  std::ostringstream keyText;
  keyText << keyStream.rdbuf();
  std::string error;
  const auto keys = logdecrypt::parseKeyFile(keyText.str(), error);
  if (!keys) {
    std::cerr << "blockvale-logdecrypt: " << keyFile << ": " << error << '\n';
    return 2;
  }
  std::ifstream log(logFile);
  if (!log) {
    std::cerr << "blockvale-logdecrypt: cannot read log file " << logFile << '\n';
    return 2;
  }
  logdecrypt::LogDecryptor decryptor(*keys);
  const std::size_t failures = decryptor.decryptStream(log, std::cout);
  if (failures > 0) {
    std::cerr << "blockvale-logdecrypt: " << failures << " hidden message(s) could not be decrypted\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen" && argc == 2) return keygen();
  if (command == "decrypt" && argc == 5 && std::string(argv[2]) == "--key") return decrypt(argv[3], argv[4]);
  return usage();
}
