/*
 * Checks the text forms of keys: the comma-separated list of trusted public keys, and the file
 * that stores a signing key. Both readers are strict and return nothing for text that is slightly
 * off, so the tables hold near misses beside the accepted forms. Signing is covered by reloading a
 * key from its file and verifying against the original public key.
 */
#include "signing/keys.h"

#include <gtest/gtest.h>

namespace {

const std::string someKey = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

}  // namespace

TEST(TrustedKeys, TextForms) {
  // Upper-case digits are accepted on reading, while toHex writes lower case.
  const std::string other(64, 'A');
  struct Case {
    std::string text;
    // Empty text is a valid list of 0 keys, which differs from a refusal. One bad entry, stray
    // comma or space refuses the whole list.
    std::optional<std::size_t> keys;  // empty: refused
  } cases[] = {
      {"", 0},
      {someKey, 1},
      {someKey + "," + other, 2},
      {someKey.substr(1), std::nullopt},
      {someKey + "0", std::nullopt},
      {someKey + ",", std::nullopt},
      {"," + someKey, std::nullopt},
      {someKey + ", " + other, std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto keys = signing::trustedKeysFromText(c.text);
    ASSERT_EQ(keys.has_value(), c.keys.has_value()) << c.text;
    if (keys) {
      EXPECT_EQ(keys->size(), *c.keys) << c.text;
    }
  }
  EXPECT_EQ(signing::toHex(signing::trustedKeysFromText(someKey)->front()), someKey);
}

TEST(SigningKey, KeyFileRoundTripsAndSignaturesVerify) {
  const signing::SigningKey key = signing::SigningKey::generate();
  const std::string file = key.keyFileText();
  EXPECT_EQ(file.rfind("blockvale-manifest-signing-key-v1\n", 0), 0u);
  EXPECT_EQ(file.find(signing::toHex(key.publicKey())), std::string::npos) << "the file holds the seed only";
  const auto again = signing::SigningKey::fromKeyFile(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey(), key.publicKey());

  const std::string signature = again->sign("message");
  EXPECT_TRUE(signing::verifyDetached(key.publicKey(), signature, "message"));
  EXPECT_FALSE(signing::verifyDetached(key.publicKey(), signature, "massage"));
  EXPECT_FALSE(signing::verifyDetached(signing::SigningKey::generate().publicKey(), signature, "message"));
  // Dropping one byte leaves 63 of the 64 signature bytes, which must fail verification.
  EXPECT_FALSE(signing::verifyDetached(key.publicKey(), signature.substr(1), "message"));
}

TEST(SigningKey, OnlyItsOwnFileFormIsRead) {
  const std::string seed(64, '7');
  for (const std::string& text :
       {someKey, "blockvale-manifest-signing-key-v1" + seed, "blockvale-manifest-signing-key-v1\n" + seed.substr(2),
        "blockvale-manifest-signing-key-v1\n" + seed + "\n\n", "blockvale-manifest-signing-key-v2\n" + seed + "\n",
        std::string()}) {
    EXPECT_FALSE(signing::SigningKey::fromKeyFile(text)) << text;
  }
  // The newline after the seed is optional, but two of them are refused above.
  EXPECT_TRUE(signing::SigningKey::fromKeyFile("blockvale-manifest-signing-key-v1\n" + seed));
}
