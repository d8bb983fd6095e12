// Hidden log messages: the message part of a line is encrypted for the holder of the
// recipient's private key. Once per process an X25519 key pair is made and session keys
// are derived against the recipient's public key; every message is a secret box with a
// fresh nonce under the transmit key.
//   "[DATA]" hex(process public key, 32 bytes) hex(nonce 24 bytes | MAC 16 bytes | ciphertext)
#pragma once

#include <string>
#include <string_view>

namespace logging {

inline constexpr std::string_view hiddenMarker = "[DATA]";
inline constexpr std::string_view hiddenFailure = "[DATA SAVE FAILED]";

// The message part that replaces `message` in a hidden line.
std::string hideMessage(std::string_view message);

// Replaces the build's recipient key (64 hexadecimal digits) for the rest of the process,
// for programs that log for another recipient and for tests. False if the text is no key.
bool setHiddenRecipientKey(std::string_view publicKeyHex);

}  // namespace logging
