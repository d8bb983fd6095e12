/*
 * Reads the recipient's key and opens hidden log messages with libsodium. parseKeyFile yields the
 * key pair a LogDecryptor is built from. decryptLine then splits a line into header, marker,
 * sender's packet and sealed box, gets the session key from receiveKeyFor and opens the box.
 * Session keys are cached by packet, so lines sharing a packet cost one key exchange.
 */
#include "log_decryptor.h"

#include <sodium.h>

#include <algorithm>
#include <sstream>

#include "log/hidden_message.h"
#include "util/hex.h"
#include "util/strings.h"

namespace logdecrypt {
namespace {

constexpr std::string_view headerEnd = ")] ";

std::optional<Key> keyFromHex(std::string_view hex) {
  const auto bytes = util::fromHex(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// sodium_init returns 1 when the library is already set up, so repeated calls succeed.
bool initSodium() { return sodium_init() >= 0; }

}  // namespace

KeyPair generateKeyPair() {
  KeyPair pair;
  if (initSodium()) crypto_kx_keypair(pair.publicKey.data(), pair.privateKey.data());
  return pair;
}

std::optional<KeyPair> parseKeyFile(std::string_view text, std::string& error) {
  if (!initSodium()) {
    error = "the cryptography library could not be initialised";
    return std::nullopt;
  }
  std::istringstream lines{std::string(text)};
  std::string line;
  std::optional<Key> privateKey;
  while (std::getline(lines, line)) {
    std::string value = util::trim(line);
    if (value.empty() || value.front() == '#') continue;
    // A line with another label, such as public-key, is skipped; a line without a colon is taken
    // as the bare key. The first candidate decides: if it is malformed, later lines are not tried.
    if (const std::size_t colon = value.find(':'); colon != std::string::npos) {
      if (util::trim(std::string_view(value).substr(0, colon)) != "private-key") continue;
      value = util::trim(std::string_view(value).substr(colon + 1));
    }
    privateKey = keyFromHex(value);
    if (!privateKey) {
      error = "the private key must be 64 hexadecimal digits";
      return std::nullopt;
    }
    break;
  }
  if (!privateKey) {
    error = "no private key found (expected a \"private-key: <64 hex digits>\" line)";
    return std::nullopt;
  }
  KeyPair pair;
  pair.privateKey = *privateKey;
  // Derives the public half from the private one, so a file holding only the private key is enough
  // and a public-key line is not consulted.
  crypto_scalarmult_base(pair.publicKey.data(), pair.privateKey.data());
  return pair;
}

std::optional<Key> LogDecryptor::receiveKeyFor(const std::string& packetHex) {
  if (const auto it = sessions_.find(packetHex); it != sessions_.end()) return it->second;
  std::optional<Key> result;
  if (const auto packet = keyFromHex(packetHex)) {
    Key receive{};
    Key transmit{};
    // The reader takes the server side of the exchange, so its receive key equals the key the
    // client side sends with.
    if (crypto_kx_server_session_keys(receive.data(), transmit.data(), keys_.publicKey.data(), keys_.privateKey.data(),
                                      packet->data()) == 0) {
      result = receive;
    }
  }
  // Failures are cached too, as an empty result, so a bad packet is not worked on again.
  sessions_.emplace(packetHex, result);
  return result;
}

std::string LogDecryptor::decryptLine(const std::string& line, bool& failed) {
  failed = false;
  const std::size_t header = line.find(headerEnd);
  if (header == std::string::npos) return line;
  const std::size_t messageStart = header + headerEnd.size();
  if (line.compare(messageStart, logging::hiddenMarker.size(), logging::hiddenMarker) != 0) return line;

  const std::string prefix = line.substr(0, messageStart);
  const std::string_view payload = std::string_view(line).substr(messageStart + logging::hiddenMarker.size());
  constexpr std::size_t packetDigits = 2 * crypto_kx_PUBLICKEYBYTES;
  constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;

  // Assume failure from here on, so each early return reports it; only an opened box clears it.
  failed = true;
  if (payload.size() < packetDigits) return prefix + "[cannot decrypt: damaged data]";
  const auto key = receiveKeyFor(std::string(payload.substr(0, packetDigits)));
  const auto box = util::fromHex(payload.substr(packetDigits));
  // The box needs at least 24 bytes of nonce and 16 of authentication tag. This check keeps the
  // subtraction below from wrapping; 45 bytes leave 5 of text.
  if (!key || !box || box->size() < overhead) return prefix + "[cannot decrypt: damaged data]";

  const auto* sealed = reinterpret_cast<const unsigned char*>(box->data());
  std::string plain(box->size() - overhead, '\0');
  // The nonce comes first in the box, and the length passed covers tag and ciphertext. A wrong key
  // or an altered byte fails the tag check.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), sealed + crypto_secretbox_NONCEBYTES,
                                 box->size() - crypto_secretbox_NONCEBYTES, sealed, key->data()) != 0) {
    return prefix + "[cannot decrypt: wrong key or damaged data]";
  }
  failed = false;
  return prefix + plain;
}

}  // namespace logdecrypt
