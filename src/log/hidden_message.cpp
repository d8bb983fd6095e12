/*
 * Encrypts log messages with libsodium under one session shared by the whole process. The first
 * message sets the session up, later ones reuse its transmit key, and setting another recipient
 * discards it so that the next message starts afresh.
 */
#include "log/hidden_message.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "log/recipient_key.h"
#include "util/hex.h"

namespace logging {
namespace {

struct Session {
  bool initialized = false;
  std::array<unsigned char, crypto_kx_PUBLICKEYBYTES> recipient{};
  bool recipientValid = false;
  std::array<unsigned char, crypto_kx_SESSIONKEYBYTES> transmitKey{};
  std::array<unsigned char, crypto_kx_PUBLICKEYBYTES> header{};
};

// Hidden lines can come from any thread; the one-time set-up is guarded.
std::mutex sessionMutex;
Session session;

// The text must decode to exactly 32 bytes: 64 digits pass, 62 give 31 bytes and are refused,
// leaving out untouched.
bool decodeKey(std::string_view hex, std::array<unsigned char, crypto_kx_PUBLICKEYBYTES>& out) {
  const std::optional<std::string> bytes = util::fromHex(hex);
  if (!bytes || bytes->size() != out.size()) return false;
  std::memcpy(out.data(), bytes->data(), out.size());
  return true;
}

// The caller must hold sessionMutex. After a failure initialized stays false, so the next message
// tries again.
bool initialize() {
  if (session.initialized) return true;
  if (sodium_init() < 0) return false;
  if (!session.recipientValid) {
    session.recipientValid = decodeKey(recipientPublicKeyHex, session.recipient);
    if (!session.recipientValid) return false;
  }
  std::array<unsigned char, crypto_kx_SECRETKEYBYTES> secret{};
  std::array<unsigned char, crypto_kx_SESSIONKEYBYTES> receiveKey{};
  crypto_kx_keypair(session.header.data(), secret.data());
  const bool ok = crypto_kx_client_session_keys(receiveKey.data(), session.transmitKey.data(), session.header.data(),
                                                secret.data(), session.recipient.data()) == 0;
  // Sending needs only the transmit key. The recipient derives the same key from its private key
  // and the public key in header.
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(receiveKey.data(), receiveKey.size());
  session.initialized = ok;
  return ok;
}

}  // namespace

std::string hideMessage(std::string_view message) {
  std::lock_guard lock(sessionMutex);
  if (!initialize()) return std::string(hiddenFailure);

  // A 5-byte message gives 24 + 16 + 5 = 45 bytes, so 90 digits after the 6-character marker and
  // 64 key digits: 160 characters.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(message.data()),
                        message.size(), bytes, session.transmitKey.data());
  return std::string(hiddenMarker) + util::toHex(session.header.data(), session.header.size()) +
         util::toHex(bytes, box.size());
}

bool setHiddenRecipientKey(std::string_view publicKeyHex) {
  std::array<unsigned char, crypto_kx_PUBLICKEYBYTES> key{};
  // Decoded before the lock is taken, so a bad key leaves the current session as it was.
  if (!decodeKey(publicKeyHex, key)) return false;
  std::lock_guard lock(sessionMutex);
  session = Session{};
  session.recipient = key;
  session.recipientValid = true;
  return true;
}

}  // namespace logging
