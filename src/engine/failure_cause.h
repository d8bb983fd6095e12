// Why an update or a start could not be done, in words a player understands. A cause is
// made where the failure is seen (a transfer, a file operation, a refused document) and
// carried up to the message box, whose text names what the player can act on: the network,
// the service, the disk or a folder's permissions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "net/request.h"

namespace engine {

struct FailureCause {
  enum class Kind {
    Unknown,
    Unreachable,  // detail: how, such as "connection refused"
    UntrustedCertificate,
    HttpStatus,  // httpStatus, host
    DiskFull,    // neededBytes and freeBytes, when known
    PermissionDenied,
    DamagedFile,      // the bytes did not match their SHA-1, or would not decode
    RefusedManifest,  // a manifest that is not valid
    UnusableFile,     // a file of the game folder (the update lock, the serials): detail names it and says why
    UnsafeFolder,     // detail: the folder for downloads and why it may not be used
    Cancelled,        // the player stopped the update
  };

  Kind kind = Kind::Unknown;
  std::string detail;
  int httpStatus = 0;
  std::string host;
  std::uint64_t neededBytes = 0;
  std::uint64_t freeBytes = 0;

  // The cause of a transfer that ended without success. One that completed with a success
  // status but whose bytes were refused sent a damaged file.
  static FailureCause of(const brelin::net::TransferOutcome& transfer);
  // The cause of a failed file operation: a full disk, a denied permission, a content that
  // would not decode (std::errc::no_message_available), or unknown.
  static FailureCause ofFileError(const std::error_code& error);
  static FailureCause of(Kind kind) { return FailureCause{kind, {}, 0, {}, 0, 0}; }
  // A disk that has `free` bytes for an update that needs `needed`.
  static FailureCause diskFull(std::uint64_t needed, std::uint64_t free);
  // The folder for downloads cannot be used safely: `why` names it and says why.
  static FailureCause unsafeFolder(std::string why);

  // What the player reads, without its last full stop, such as "Could not reach the
  // Blockvale download service (connection refused)"; what can be done follows the cause
  // where the player can do something. Texts from outside (the host) are shown as plain
  // characters only.
  std::string sentence() const;

  bool operator==(const FailureCause&) const = default;
};

// A message box text: the headline, the cause when it is known (not Unknown), and the help link.
std::string failureMessage(const std::string& headline, const std::optional<FailureCause>& cause);

}  // namespace engine
