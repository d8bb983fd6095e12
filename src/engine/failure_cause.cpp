/*
 * Turns a transfer's outcome, a file error or a shortage of disk space into a FailureCause, and a
 * cause into the words of a message box. The functions that make a cause fill in the fields its
 * kind needs, and sentence() later reads those fields by kind, so the two sides must agree on
 * which field carries what. What none of the tests recognises stays Unknown, and failureMessage()
 * then shows the headline and the help link without a cause.
 */
#include "engine/failure_cause.h"

#include <cerrno>

#include "config/build_config.h"
#include "engine/content_check.h"

using brelin::net::NetRequest;
using brelin::net::TransferProblem;

namespace engine {

namespace {

// A host name as it may be shown: letters, digits and the punctuation of names and
// addresses; anything else (control characters, quotes) becomes "?".
std::string shownHost(const std::string& host) {
  std::string out;
  for (const char c : host.substr(0, 253)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    out.push_back(plain ? c : '?');
  }
  return out;
}

// Decimal: 1 MB is 1,000,000 bytes.
constexpr std::uint64_t megabyte = 1000 * 1000;

// Rounded up, so that a shortfall never reads as 0 MB needed.
std::uint64_t megabytesUp(std::uint64_t bytes) { return (bytes + megabyte - 1) / megabyte; }

// Null for a status without a phrase here; sentence() then shows the number alone.
const char* reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

}  // namespace

// Starts from Unknown and leaves it only for a problem or status that names a cause. The host is
// kept whatever the kind, though only the HttpStatus sentence shows it.
FailureCause FailureCause::of(const brelin::net::TransferOutcome& request) {
  FailureCause cause;
  cause.host = request.host;
  // The text goes in brackets after "Could not reach the Blockvale download service", so it is a
  // lower-case phrase without a full stop.
  const auto unreachable = [&cause](const char* how) {
    cause.kind = Kind::Unreachable;
    cause.detail = how;
  };
  switch (request.problem) {
    case TransferProblem::HostNotFound: unreachable("its address was not found"); break;
    case TransferProblem::ConnectionRefused: unreachable("connection refused"); break;
    case TransferProblem::NoRoute: unreachable("no connection"); break;
    case TransferProblem::TimedOut: unreachable("no answer in time"); break;
    case TransferProblem::ConnectionLost: unreachable("the connection was lost"); break;
    case TransferProblem::SecureConnectionFailed: unreachable("no secure connection could be made"); break;
    case TransferProblem::UntrustedCertificate: cause.kind = Kind::UntrustedCertificate; break;
    case TransferProblem::None:
      // The error status is tested first: a failed transfer with 404 is HttpStatus, while one with
      // 200 is DamagedFile. A failure with a code below 200 stays Unknown.
      if (request.httpCode >= 400) {
        cause.kind = Kind::HttpStatus;
        cause.httpStatus = request.httpCode;
      } else if (request.status == NetRequest::Failed && request.httpCode >= 200) {
        cause.kind = Kind::DamagedFile;  // delivered, and refused by the check of its content
      }
      break;
    // None of these tells the player what to act on, so the kind stays Unknown.
    case TransferProblem::StoppedByHandler:
    case TransferProblem::Aborted:
    case TransferProblem::Other: break;
  }
  return cause;
}

// A `needed` of 0 means that the amounts are not known: sentence() then leaves both out.
FailureCause FailureCause::diskFull(std::uint64_t needed, std::uint64_t free) {
  FailureCause cause = of(Kind::DiskFull);
  cause.neededBytes = needed;
  cause.freeBytes = free;
  return cause;
}

FailureCause FailureCause::unsafeFolder(std::string why) {
  FailureCause cause = of(Kind::UnsafeFolder);
  cause.detail = std::move(why);
  return cause;
}

FailureCause FailureCause::ofFileError(const std::error_code& error) {
  // The category decides before the number does, as the same value means different things in
  // different categories.
  if (error.category() == contentCategory()) return of(Kind::DamagedFile);  // decoded, but not the file
  const int e = error.value();
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    // A used-up quota counts as a full disk. Neither error brings amounts, so the sentence has
    // none.
    if (e == ENOSPC || e == EDQUOT) return of(Kind::DiskFull);
    // A filesystem mounted read-only reads as a denied permission too.
    if (e == EACCES || e == EPERM || e == EROFS) return of(Kind::PermissionDenied);
    if (e == ENODATA) return of(Kind::DamagedFile);  // the decoders' word for a stream they refuse
  }
  return of(Kind::Unknown);
}

// Every text comes without its last full stop, which failureMessage() adds. Unknown leaves the
// switch for the general sentence at the end.
std::string FailureCause::sentence() const {
  switch (kind) {
    case Kind::Unreachable: return "Could not reach the Blockvale download service (" + detail + ")";
    case Kind::UntrustedCertificate:
      return "The download service's certificate is not trusted. Check that this computer's date and time are right "
             "and, behind a proxy that inspects secure connections, that the proxy's certificate is installed (or "
             "named by CURL_CA_BUNDLE)";
    case Kind::HttpStatus: {
      std::string status = std::to_string(httpStatus);
      if (const char* phrase = reasonPhrase(httpStatus)) status += std::string(" ") + phrase;
      return "The download server " + shownHost(host) + " answered with HTTP status " + status;
    }
    case Kind::DiskFull:
      if (neededBytes == 0) return "There is not enough free space on the disk";
      // What is needed is rounded up and what is free is rounded down, so a real shortage never
      // shows two equal numbers: 1,500,000 bytes needed with 1,400,000 free reads "2 MB needed, 1
      // MB free".
      return "There is not enough free space on the disk (" + std::to_string(megabytesUp(neededBytes)) +
             " MB needed, " + std::to_string(freeBytes / megabyte) + " MB free)";
    case Kind::PermissionDenied: return "The launcher may not change its files (permission denied)";
    case Kind::DamagedFile: return "The server sent a damaged file";
    case Kind::RefusedManifest: return "The server sent a list of files that is not valid";
    // Here the detail is the whole sentence, not a part of one, so whoever makes this cause must
    // word it for the player.
    case Kind::UnusableFile: return detail;
    case Kind::UnsafeFolder:
      return "The folder for downloads is not safe to use: " + detail +
             ". Start the launcher with --tmpDir=FOLDER to name a folder of your own";
    case Kind::Cancelled: return "The update was cancelled";
    case Kind::Unknown: break;
  }
  return "Something unexpected went wrong";
}

std::string failureMessage(const std::string& headline, const std::optional<FailureCause>& cause) {
  std::string text = headline;
  // An absent cause and an Unknown one read the same: the headline, an empty line and the help
  // link.
  if (cause && cause->kind != FailureCause::Kind::Unknown) text += "\n\n" + cause->sentence() + ".";
  return text + "\n\nHelp: " + BuildConfig.helpUrl;
}

}  // namespace engine
