// What a finished libcurl transfer becomes in its request: the problem, the status, the
// HTTP code and the error text, with the log lines and breadcrumbs of the net queue.
#include <cerrno>

#include "log/log_stream.h"
#include "net/curl_wrap.h"
#include "net/transfer.h"
#include "report/streams.h"

namespace brelin::net {

namespace {

// osError decides only for CURLE_COULDNT_CONNECT, one code that covers several causes:
// ECONNREFUSED gives ConnectionRefused, ETIMEDOUT gives TimedOut, and another errno, 0 included,
// gives NoRoute. CURLE_FILESIZE_EXCEEDED falls to Other, but recordOutcome then replaces that
// value, because it makes sure such a result has a stopReason.
TransferProblem problemOf(CURLcode result, int osError) {
  switch (result) {
    case CURLE_OK: return TransferProblem::None;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransferProblem::HostNotFound;
    case CURLE_COULDNT_CONNECT:
      if (osError == ECONNREFUSED) return TransferProblem::ConnectionRefused;
      if (osError == ETIMEDOUT) return TransferProblem::TimedOut;
      return TransferProblem::NoRoute;
    case CURLE_OPERATION_TIMEDOUT: return TransferProblem::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return TransferProblem::UntrustedCertificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return TransferProblem::SecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return TransferProblem::ConnectionLost;
    case CURLE_WRITE_ERROR: return TransferProblem::StoppedByHandler;
    case CURLE_ABORTED_BY_CALLBACK: return TransferProblem::Aborted;
    default: return TransferProblem::Other;
  }
}

}  // namespace

// The worker calls this while the easy handle still belongs to the attempt: the getinfo calls read
// from it, so it must run before the handle is recycled. The fields set here are what the
// handler's finish sees next.
void recordOutcome(NetRequestInternal& record, CURL* easy, CURLcode resultOfCurl) {
  NetRequest& request = *record.request;
  const std::string& description = request.getDescription();
  char* ip = nullptr;
  CurlWrap::easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  // The address is owned by the easy handle, so it is not freed here.
  if (ip != nullptr && *ip != '\0') {
    logging::log(logging::Severity::Info, __FILE__, __LINE__)
        << "NetQueue: Primary ip: " << ip << ", Host: " << request.getHost();
  } else {
    REPORT_CRUMB(Network, Error) << "NetQueue: No ip address available. Error code " << static_cast<int>(resultOfCurl)
                                 << ", Host: " << request.getHost();
  }
  // Stays 0 when no response arrived, which keeps errorAnswer false.
  long code = 0;
  CurlWrap::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // An error answer whose body was not read (by us, or by libcurl for its stated length)
  // ended as its status says.
  const bool errorAnswer = code >= 400 && (record.errorAnswer || resultOfCurl == CURLE_FILESIZE_EXCEEDED ||
                                           resultOfCurl == CURLE_WRITE_ERROR);
  // For example, a 404 cut short with CURLE_WRITE_ERROR counts as CURLE_OK from here on: its
  // problem is None, its error text stays empty and its status comes from the 404. The same write
  // error on a 200 remains a failure of the transfer.
  const CURLcode result = errorAnswer ? CURLE_OK : resultOfCurl;

  enum class Outcome { Ok, Failed, TimedOut, Aborted } outcome = Outcome::Ok;
  std::string errorText;
  long osError = 0;
  CurlWrap::easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
  request.problem = problemOf(result, static_cast<int>(osError));
  // A retry uses the same request again and judge does not clear this flag, so without the reset a
  // mark from an earlier attempt would survive.
  request.overLimit = false;
  if (result != CURLE_OK) {
    errorText = record.errorBuffer;
    // The buffer is emptied before each attempt and libcurl may leave it so; its general text for
    // the code then stands in.
    if (errorText.empty()) errorText = curl_easy_strerror(result);
    // A reason already recorded is kept. With maxBytes at 1000 the text speaks of "more than the
    // 1000 bytes expected".
    if (result == CURLE_FILESIZE_EXCEEDED && record.stopReason.empty()) {
      record.stopReason = "the server announced more than the " + std::to_string(request.maxBytes) + " bytes expected";
    }
    // We stopped it: a server that sent too much (its answer is refused, as a damaged one
    // is) or too slowly (it did not answer in time).
    if (!record.stopReason.empty()) {
      errorText = record.stopReason;
      // An answer that was too large leaves problem at None, so only overLimit tells it from a
      // plain failure.
      request.problem = record.tooSlow ? TransferProblem::TimedOut : TransferProblem::None;
      request.overLimit = !record.tooSlow;
      REPORT_CRUMB(Network, Warning) << "NetQueue: " << errorText << ": " << description;
    }
    // tooSlow is tested first because a transfer we stopped can end with a code that a later
    // branch would report as Failed or Aborted.
    if (record.tooSlow || result == CURLE_OPERATION_TIMEDOUT ||
        (result == CURLE_COULDNT_CONNECT && errorText.find("Connection timed out") != std::string::npos)) {
      REPORT_CRUMB(Network, Info) << "NetQueue: Action timed out: " << description;
      outcome = Outcome::TimedOut;
    } else if (result == CURLE_WRITE_ERROR) {
      REPORT_CRUMB(Network, Info) << "NetQueue: Action failed in handler write: " << description;
      outcome = Outcome::Failed;
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
      REPORT_CRUMB(Network, Info) << "NetQueue: Action aborted: " << description;
      outcome = Outcome::Aborted;
    } else {
      REPORT_CRUMB(Network, Info) << "NetQueue: Action failed with result \"" << errorText << "\" ("
                                  << static_cast<int>(result) << ") : " << description;
      outcome = Outcome::Failed;
    }
  } else if (code >= 400) {
    REPORT_CRUMB(Network, Info) << "NetQueue: Action failed with HTTP status " << code << ": " << description;
  }
  request.httpCode = static_cast<std::int32_t>(code);
  // This status is provisional: a verdict of Done or Fail replaces it in judge, and without a
  // handler it stands.
  switch (outcome) {
    // Ok means only that the transfer ended properly: code 399 gives Succeeded, 400 gives Failed.
    case Outcome::Ok: request.status = code < 400 ? NetRequest::Succeeded : NetRequest::Failed; break;
    case Outcome::Failed: request.status = NetRequest::Failed; break;
    case Outcome::TimedOut: request.status = NetRequest::TimedOut; break;
    case Outcome::Aborted: request.status = NetRequest::Aborted; break;
  }
  request.errorText = errorText;
  logging::log(logging::Severity::Info, __FILE__, __LINE__) << "NetQueue: Action finished: " << description;
}

}  // namespace brelin::net
