/*
 * Wraps libsodium's Ed25519 calls in fixed-size arrays and optionals, so that sizes are checked
 * before raw pointers are passed on. Public keys come from hexadecimal text, alone or in a
 * comma-separated list, and serve verifyDetached(). A SigningKey is generated or rebuilt from a
 * key file's seed, and then signs. The functions that generate, sign or verify call
 * requireSodium() first.
 */
#include "signing/keys.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "util/hex.h"

namespace signing {
namespace {

// The arrays are handed to libsodium as bare pointers, so a size that differed from its constants
// would mean reading or writing past their ends.
static_assert(publicKeySize == crypto_sign_ed25519_PUBLICKEYBYTES);
static_assert(signatureSize == crypto_sign_ed25519_BYTES);
static_assert(sizeof(std::array<unsigned char, 64>) == crypto_sign_ed25519_SECRETKEYBYTES);

constexpr std::string_view keyFileHeader = "blockvale-manifest-signing-key-v1";
constexpr std::size_t seedSize = crypto_sign_ed25519_SEEDBYTES;

// The static is set once per process, so a failed initialisation is remembered and each later call
// throws again.
void requireSodium() {
  // sodium_init is safe from any thread and returns 1 once it has run.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

std::optional<PublicKey> publicKeyFromHex(std::string_view hex) {
  // Checked before decoding, so that 64 digits give exactly 32 bytes and the copy below cannot
  // overrun the key. Only the form is checked, not whether the bytes are a usable curve point.
  if (hex.size() != 2 * publicKeySize) return std::nullopt;
  const std::optional<std::string> bytes = util::fromHex(hex);
  if (!bytes) return std::nullopt;
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string toHex(const PublicKey& key) { return util::toHex(key.data(), key.size()); }

// One bad entry refuses the whole list. A trailing comma counts as one: after "<key>," the
// remaining text is empty, which is no key.
std::optional<std::vector<PublicKey>> trustedKeysFromText(std::string_view text) {
  std::vector<PublicKey> keys;
  if (text.empty()) return keys;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::optional<PublicKey> key = publicKeyFromHex(text.substr(0, comma));
    if (!key) return std::nullopt;
    keys.push_back(*key);
    if (comma == std::string_view::npos) return keys;
    text.remove_prefix(comma + 1);
  }
}

bool verifyDetached(const PublicKey& key, std::string_view signature, std::string_view message) {
  requireSodium();
  // libsodium takes no signature length and reads 64 bytes, so a shorter text must be turned away
  // here.
  if (signature.size() != signatureSize) return false;
  return crypto_sign_ed25519_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                             key.data()) == 0;
}

void wipe(std::string& secret) {
  // Must precede clear(), which sets the length to zero but need not touch the old characters.
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

SigningKey::SigningKey() = default;

SigningKey SigningKey::generate() {
  requireSodium();
  SigningKey key;
  crypto_sign_ed25519_keypair(key.public_.data(), key.secret_.data());
  return key;
}

std::optional<SigningKey> SigningKey::fromKeyFile(std::string_view text) {
  if (text.substr(0, keyFileHeader.size()) != keyFileHeader) return std::nullopt;
  text.remove_prefix(keyFileHeader.size());
  if (text.empty() || text.front() != '\n') return std::nullopt;
  text.remove_prefix(1);
  // One final newline is optional. A second one, or a carriage return, makes the length differ
  // from 64 and the file is refused.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 2 * seedSize) return std::nullopt;
  std::array<unsigned char, seedSize> seed{};
  std::size_t written = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin reports success even when it stops at a character that is
  // not a digit, so the byte count and end position are checked as well.
  const bool decoded =
      sodium_hex2bin(seed.data(), seed.size(), text.data(), text.size(), nullptr, &written, &end) == 0 &&
      written == seed.size() && end == text.data() + text.size();
  std::optional<SigningKey> key;
  if (decoded) {
    requireSodium();
    // The default constructor is private and out of std::optional's reach, so a key made here is
    // moved in; the move wipes the temporary.
    key.emplace(SigningKey());
    crypto_sign_ed25519_seed_keypair(key->public_.data(), key->secret_.data(), seed.data());
  }
  // Runs whether or not decoding succeeded, as a failed attempt may leave part of the seed behind.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Moving an array copies it, so the source has to be wiped explicitly. Its public half stays.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_) { other.wipe(); }

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test, a self-move would wipe the only copy of the secret.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    other.wipe();
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(); }

void SigningKey::wipe() { sodium_memzero(secret_.data(), secret_.size()); }

// The public key is not written, because fromKeyFile() derives it again from the seed.
std::string SigningKey::keyFileText() const {
  // The seed is the first half of libsodium's secret key.
  return std::string(keyFileHeader) + "\n" + util::toHex(secret_.data(), seedSize) + "\n";
}

std::string SigningKey::sign(std::string_view message) const {
  requireSodium();
  std::string signature(signatureSize, '\0');
  crypto_sign_ed25519_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                               reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_.data());
  return signature;
}

}  // namespace signing
