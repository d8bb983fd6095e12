// Turns the hidden messages of a log back into text with the recipient's private key.
// Lines without a hidden message pass through unchanged; a line that cannot be decrypted
// (wrong key, damaged data) is reported on that line and the others still decode.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace logdecrypt {

using Key = std::array<unsigned char, 32>;

struct KeyPair {
  Key publicKey{};
  Key privateKey{};
};

KeyPair generateKeyPair();

// Reads a key file: the output of "keygen", or a file holding only the private key's 64
// hexadecimal digits. Empty with `error` set when the text holds no usable key.
std::optional<KeyPair> parseKeyFile(std::string_view text, std::string& error);

class LogDecryptor {
 public:
  explicit LogDecryptor(const KeyPair& keys) : keys_(keys) {}

  // The line with its hidden message replaced by the text, or by a note saying why not.
  std::string decryptLine(const std::string& line, bool& failed);

 private:
  std::optional<Key> receiveKeyFor(const std::string& packetHex);

  KeyPair keys_;
  std::map<std::string, std::optional<Key>> sessions_;  // process packet -> receive key
};

}  // namespace logdecrypt
