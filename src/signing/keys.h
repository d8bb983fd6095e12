// Ed25519 keys of the studio that signs product manifests. The public half is built into
// the launcher as 64 hexadecimal digits; the secret half stays with the publisher, in a key
// file of its own, and is wiped from memory when its holder goes. Any thread may call.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signing {

inline constexpr std::size_t publicKeySize = 32;
inline constexpr std::size_t signatureSize = 64;

using PublicKey = std::array<unsigned char, publicKeySize>;

// 64 hexadecimal digits, either case; empty for anything else.
std::optional<PublicKey> publicKeyFromHex(std::string_view hex);
std::string toHex(const PublicKey& key);

// The keys a build trusts: empty text gives none; otherwise one key, or several separated
// by commas while the studio moves to a new key. Empty optional for malformed text.
std::optional<std::vector<PublicKey>> trustedKeysFromText(std::string_view text);

// Whether `signature` (64 bytes) is the key's signature of `message`.
bool verifyDetached(const PublicKey& key, std::string_view signature, std::string_view message);

// Zeroes text that held a secret (a key file read), in a way the compiler keeps.
void wipe(std::string& secret);

// The secret half. Not copyable; its bytes are zeroed when it is destroyed or moved from.
// It has no way to be printed: only keyFileText() writes it, for the key file.
class SigningKey {
 public:
  static SigningKey generate();
  // The key file's text: a first line naming the format, then the 32-byte seed as 64
  // hexadecimal digits. Empty optional for any other text (a public key, say).
  static std::optional<SigningKey> fromKeyFile(std::string_view text);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  std::string keyFileText() const;
  const PublicKey& publicKey() const { return public_; }
  // The 64-byte detached signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  SigningKey();
  void wipe();

  std::array<unsigned char, 64> secret_{};  // seed, then the public key, as libsodium keeps it
  PublicKey public_{};
};

}  // namespace signing
