/*
 * Decides whether a product manifest may be used, from its signature and the serials this
 * installation has accepted for the URL. fetchSigned gets manifest and signature in one document,
 * verify fetches the signature for a manifest the caller has, and verifyKept judges a pair the
 * caller kept, without a request. A pass in any of them leaves the URL, verdict and signature
 * document in the object when signatures are required. accept must follow on the parsed product,
 * since it relies on that verdict, and only there is the serial recorded.
 */
#include "update/product_signature.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "update/accepted_serials.h"

using brelin::net::NetRequest;

namespace update {

namespace {

// Collects a response body of at most `limit` bytes; a longer one stops the transfer.
class BoundedBody : public brelin::net::NetHandler {
 public:
  explicit BoundedBody(std::size_t limit) : limit_(limit) {}
  bool write(NetRequest*, const char* data, std::size_t length) override {
    // body never outgrows limit_, so the subtraction cannot wrap. With a limit of 100 and 90 bytes
    // held, a piece of 10 fits; one of 11 is dropped whole and the transfer stops.
    if (length > limit_ - body.size()) {
      oversized = true;
      return true;
    }
    body.append(data, length);
    return false;
  }

  std::string body;
  // Lets verify tell a body that was too long from a request that failed for another reason.
  bool oversized = false;

 private:
  std::size_t limit_;
};

}  // namespace

// Read once, on the first call, and kept for the life of the process, so the returned reference
// stays valid.
const std::vector<signing::PublicKey>& buildTrustedKeys() {
  // CMake accepts only well-formed key lists, so the text always reads.
  static const std::vector<signing::PublicKey> keys =
      signing::trustedKeysFromText(BuildConfig.manifestPublicKey).value_or(std::vector<signing::PublicKey>{});
  return keys;
}

// The signature checks get this path, not the host or query: a URL with path /a/b.json and query
// x=1 gives /a/b.json. A URL that libcurl cannot parse gives an empty string.
std::string urlPath(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* text = nullptr;
  std::string out;
  // libcurl owns the text, so it is copied before curl_free; a failed call leaves the pointer
  // null, which curl_free accepts.
  if (curl_url_get(handle.get(), CURLUPART_PATH, &text, 0) == CURLUE_OK) out = text;
  curl_free(text);
  return out;
}

ProductSignatureCheck::ProductSignatureCheck(std::vector<signing::PublicKey> keys, brelin::filesystem::path dataFolder)
    : keys_(std::move(keys)), dataFolder_(std::move(dataFolder)) {}

// Returns false in every case, so callers can return its result directly. For RolledBack, verdict_
// must already hold the checked signature, because its serial is read here. `detail` may be
// verdict_.detail itself, so verdict_ must not be reset before it is used.
bool ProductSignatureCheck::refuse(signing::Refusal refusal, const std::string& detail) {
  verdict_.refusal = refusal;
  verdict_.detail = detail;
  if (refusal == signing::Refusal::RolledBack && !firstStaleSighting(verdict_.signature.serial)) {
    // An edge that still holds an older copy serves it to every start until it expires.
    REPORT_CRUMB(Update, Warning) << "Product manifest refused: " << signing::describe(refusal) << " (" << detail
                                  << "); reported before, the installed version starts.";
    return false;
  }
  REPORT_EVENT << "Product manifest refused: " << signing::describe(refusal) << " (" << detail << ").";
  return false;
}

// Looks up url_, which callers must have set. An empty result means the record could not be read,
// and callers refuse the manifest with SerialsUnknown.
std::optional<unsigned long long> ProductSignatureCheck::highestAccepted(std::string& why) const {
  const brelin::filesystem::posix_filesystem fs;
  std::string problem;
  const auto highest = AcceptedSerials(fs, dataFolder_).highest(url_, problem);
  if (!highest) {
    // Taking it as none would accept an older release replayed.
    std::ostringstream detail;
    detail << "The serials this installation has accepted, in " << dataFolder_ / AcceptedSerials::fileName
           << ", cannot be read: " << problem;
    why = detail.str();
  }
  return highest;
}

bool ProductSignatureCheck::firstStaleSighting(unsigned long long serial) const {
  const brelin::filesystem::posix_filesystem fs;
  const AcceptedSerials reported(fs, dataFolder_, AcceptedSerials::reportedFileName);
  std::string problem;
  // Serials are reported in rising order only: a lower one than reported comes from the
  // same stale copies.
  const auto reportedBefore = reported.highest(url_, problem);
  // With 7 reported before, 7 and 5 give false, while 9 is recorded and gives true. When the
  // record cannot be read, the sighting counts as the first.
  if (reportedBefore && *reportedBefore >= serial) return false;
  std::error_code ec;
  // The error is left aside: a serial that was not recorded only means that the same refusal may
  // be reported as an event again.
  reported.raise(url_, serial, ec);
  return true;
}

// Refused means the document was judged and reported; NotOffered leaves the caller free to fetch
// the manifest and use verify; Failed fills `failure` and judges nothing. `manifest` is written
// only for Accepted.
ProductSignatureCheck::SignedForm ProductSignatureCheck::fetchSigned(brelin::net::NetQueue& queue,
                                                                     const std::string& url,
                                                                     std::size_t maxManifestBytes,
                                                                     std::string& manifest,
                                                                     std::optional<engine::FailureCause>& failure) {
  url_ = url;
  std::string text;
  auto request = std::make_shared<NetRequest>(url + std::string(signing::signedManifestSuffix));
  request->maxBytes = signing::maxSignedManifestSize;
  request->setHandler(std::make_shared<brelin::net::SaveToString>(&text, 0));
  if (!brelin::net::runRequest(queue, request)) {
    // Going over the limit also ends the request as failed, so it is asked about before the HTTP
    // status.
    if (request->overLimit) {
      refuse(signing::Refusal::Malformed,
             "the signed manifest is larger than " + std::to_string(signing::maxSignedManifestSize) + " bytes");
      return SignedForm::Refused;
    }
    // Only these two answers mean that the form does not exist. A 500, for example, is a failure
    // and does not lead to the separate files.
    if (request->httpCode == 404 || request->httpCode == 410) {
      REPORT_CRUMB(Update, Info) << "No signed form of the product manifest is offered (HTTP " << request->httpCode
                                 << "); the manifest and its signature are fetched.";
      return SignedForm::NotOffered;
    }
    failure = engine::FailureCause::of(request->outcome());
    return SignedForm::Failed;
  }
  std::string problem;
  std::optional<signing::SignedManifest> document = signing::readSignedManifest(text, problem);
  // The download limit covers the whole document; the caller's own limit for the manifest has to
  // be applied to the part inside it.
  if (document && document->manifest.size() > maxManifestBytes) {
    problem = "the manifest it carries is larger than " + std::to_string(maxManifestBytes) + " bytes";
    document.reset();
  } else if (document &&
             signing::writeManifestSignature(document->signature).size() > signing::maxSignatureDocumentSize) {
    // Measured as the separate document it is rewritten to below, so the kept copy obeys the same
    // limit as one fetched by verify.
    problem = "the signature it carries is larger than " + std::to_string(signing::maxSignatureDocumentSize) + " bytes";
    document.reset();
  }
  if (!document) {
    refuse(signing::Refusal::Malformed, problem);
    return SignedForm::Refused;
  }
  std::string why;
  const auto highest = highestAccepted(why);
  if (!highest) {
    refuse(signing::Refusal::SerialsUnknown, why);
    return SignedForm::Refused;
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Stored before refuse is called, which reads the serial from verdict_ when the manifest is
  // rolled back.
  verdict_ = signing::checkSignedManifest(keys_, *document, urlPath(url), now, *highest);
  if (!verdict_.accepted()) {
    refuse(verdict_.refusal, verdict_.detail);
    return SignedForm::Refused;
  }
  // Handed over as the manifest and the document beside it, which the next steps check again.
  signatureDocument_ = signing::writeManifestSignature(document->signature);
  manifest = std::move(document->manifest);
  return SignedForm::Accepted;
}

bool ProductSignatureCheck::verify(brelin::net::NetQueue& queue, const std::string& url, const std::string& manifest) {
  url_ = url;
  if (!required()) return true;
  auto handler = std::make_shared<BoundedBody>(signing::maxSignatureDocumentSize);
  auto request = std::make_shared<NetRequest>(url + ".sig");
  request->setHandler(handler);
  if (!brelin::net::runRequest(queue, request)) {
    // The handler stopping the transfer also makes the request fail, so this case must be told
    // apart before the signature is called missing.
    if (handler->oversized) {
      return refuse(signing::Refusal::Malformed, "the signature file is larger than " +
                                                     std::to_string(signing::maxSignatureDocumentSize) + " bytes");
    }
    return refuse(signing::Refusal::Missing,
                  request->httpCode >= 400 ? "the signature file answered HTTP " + std::to_string(request->httpCode)
                                           : "the signature file could not be fetched: " + request->errorText);
  }

  signatureDocument_ = std::move(handler->body);
  verdict_ = check(url, manifest, signatureDocument_);
  if (!verdict_.accepted()) return refuse(verdict_.refusal, verdict_.detail);
  return true;
}

// Leaves verdict_ alone, so each caller decides whether to store or report the result. The
// accepted serial is looked up under url_, not `url`, so callers set url_ first.
signing::Verdict ProductSignatureCheck::check(const std::string& url, const std::string& manifest,
                                              const std::string& signatureDocument) const {
  std::string why;
  const auto highest = highestAccepted(why);
  if (!highest) return signing::Verdict{signing::Refusal::SerialsUnknown, why, {}};
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return signing::checkManifest(keys_, {manifest, urlPath(url), signatureDocument}, now, *highest);
}

// A refusal is only described in `why`: nothing is reported, and an earlier verdict_ and signature
// document stay as they were.
bool ProductSignatureCheck::verifyKept(const std::string& url, const std::string& manifest,
                                       const std::string& signatureDocument, std::string& why) {
  url_ = url;
  if (!required()) return true;
  signing::Verdict verdict = check(url, manifest, signatureDocument);
  if (!verdict.accepted()) {
    why = std::string(signing::describe(verdict.refusal)) + " (" + verdict.detail + ")";
    return false;
  }
  verdict_ = std::move(verdict);
  signatureDocument_ = signatureDocument;
  return true;
}

bool ProductSignatureCheck::accept(tessel::product& product) {
  if (!required()) return true;
  for (const auto& [component, releases] : product.releases) {
    for (const tessel::Release& release : releases) {
      // One release without a signed hash refuses the whole product, and `product` is not changed
      // before all of them have passed.
      if (verdict_.signature.releaseManifests.count(release.manifest.url) == 0) {
        return refuse(signing::Refusal::Uncovered,
                      "the release manifest of " + component + " " + release.version.name + " has no signed SHA-256");
      }
    }
  }
  product.releaseManifestSha256 = verdict_.signature.releaseManifests;
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  // Raised only after every release is covered, so a manifest refused above does not move the
  // serial that later ones are measured against.
  if (!AcceptedSerials(fs, dataFolder_).raise(url_, verdict_.signature.serial, ec)) {
    // The manifest is sound; only the next run's rollback check stays at the older serial.
    REPORT_CRUMB(Update, Warning) << "Could not record the accepted serial in " << dataFolder_ << ": " << ec.message();
  }
  REPORT_CRUMB(Update, Info) << "Product manifest signed, serial " << verdict_.signature.serial << ", expires "
                             << verdict_.signature.expires;
  return true;
}

}  // namespace update
