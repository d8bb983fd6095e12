/*
 * Turns a checked manifest into a sealed text file and back, so that a later process of the same
 * start can use it. give() seals the manifest, writes it beside the target and renames it into
 * place; take() reads that file, has the seal checked before a field is parsed, then compares URL
 * and age. The key ties both ends together: without one, take(), give() and discard() return
 * before they touch the disk. Fields are written and read in one fixed order, so sealHandover and
 * openHandover must change together.
 */
#include "update/manifest_handover.h"

#include <cstdlib>

#include "engine/private_staging.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "util/hex.h"
#include "util/mac.h"
#include "util/random.h"

using brelin::filesystem::path;
using Clock = std::chrono::system_clock;

namespace update {

namespace {

// openHandover compares this line whole, so a text that begins differently is refused even when
// its seal is right.
constexpr std::string_view magic = "blockvale product manifest handover 2\n";
constexpr std::string_view macField = "mac ";

// The length in front lets the bytes hold newlines or look like another field: an etag of abc
// becomes "etag 3", newline, "abc", newline.
void putField(std::string& out, std::string_view name, std::string_view bytes) {
  out.append(name).append(" ").append(std::to_string(bytes.size())).append("\n").append(bytes).append("\n");
}

// Reads "NAME LENGTH\nBYTES\n" at `at`; false when the text holds no such field there.
bool getField(std::string_view text, std::size_t& at, std::string_view name, std::string& out) {
  // substr throws when `at` lies past the end. It cannot here: the magic line is compared before
  // the first field, and each success leaves `at` at most at the text's size.
  if (text.substr(at, name.size() + 1) != std::string(name) + " ") return false;
  std::size_t p = at + name.size() + 1;
  const std::size_t end = text.find('\n', p);
  // At least one and at most ten digits, so the sum below cannot overflow 64 bits.
  if (end == std::string_view::npos || end == p || end - p > 10) return false;
  std::uint64_t length = 0;
  for (; p < end; ++p) {
    if (text[p] < '0' || text[p] > '9') return false;
    length = length * 10 + static_cast<std::uint64_t>(text[p] - '0');
  }
  // The length is compared first, so the subtraction after it cannot wrap. For "etag 3", newline,
  // "abc", newline, `end` is 6 and 4 bytes remain: 3 for the value and 1 for the closing newline,
  // and `at` moves to 11.
  if (length > text.size() - end - 1 || text.size() - end - 1 - length < 1 || text[end + 1 + length] != '\n')
    return false;
  out.assign(text.substr(end + 1, length));
  at = end + 2 + length;
  return true;
}

// Whole milliseconds since the epoch. A time before it would get a minus sign, which openHandover
// refuses.
std::string fetchedText(Clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string sealHandover(const HandedManifest& m, std::string_view key) {
  std::string out(magic);
  putField(out, "url", m.url);
  putField(out, "fetched", fetchedText(m.fetched));
  putField(out, "body", m.body);
  putField(out, "signature", m.signature);
  putField(out, "etag", m.etag);
  putField(out, "modified", m.lastModified);
  // Computed over the magic line and all fields, before the mac line is added; openHandover checks
  // exactly that range.
  const std::string code = util::authenticationCode(key, out);
  out.append(macField).append(code).append("\n");
  return out;
}

std::optional<HandedManifest> openHandover(std::string_view text, std::string_view key, std::string& problem) {
  const std::size_t codeLength = 2 * 32;
  // The trailer is 4 + 64 + 1 = 69 bytes. A text of 69 bytes or fewer gives 0 and is refused,
  // before back() could be called on an empty text.
  const std::size_t sealed =
      text.size() >= macField.size() + codeLength + 1 ? text.size() - macField.size() - codeLength - 1 : 0;
  if (sealed == 0 || text.substr(sealed, macField.size()) != macField || text.back() != '\n' ||
      !util::authentic(key, text.substr(0, sealed), text.substr(sealed + macField.size(), codeLength))) {
    problem = "it is not sealed by this start";
    return std::nullopt;
  }
  const std::string_view body = text.substr(0, sealed);
  HandedManifest m;
  std::string fetched;
  std::size_t at = magic.size();
  // The fields must use up the sealed part exactly. The checks on `fetched` keep stoll from
  // throwing: 1 to 18 digits always fit a long long.
  if (body.substr(0, magic.size()) != magic || !getField(body, at, "url", m.url) ||
      !getField(body, at, "fetched", fetched) || !getField(body, at, "body", m.body) ||
      !getField(body, at, "signature", m.signature) || !getField(body, at, "etag", m.etag) ||
      !getField(body, at, "modified", m.lastModified) || at != body.size() || fetched.empty() || fetched.size() > 18 ||
      fetched.find_first_not_of("0123456789") != std::string::npos) {
    problem = "it is not a handover this build reads";
    return std::nullopt;
  }
  m.fetched = Clock::time_point(std::chrono::milliseconds(std::stoll(fetched)));
  return m;
}

ManifestHandover::ManifestHandover(const brelin::filesystem::base_filesystem& fs, const Settings& settings, bool begin)
    : fs_(fs), folder_(settings.tmpDir / "TesselHandover") {
  const char* text = std::getenv(keyVariable);
  if (text != nullptr) {
    const auto key = util::fromHex(text);
    if (key && key->size() == util::macKeyBytes) key_ = *key;
  }
  // A malformed key in the environment counts as none. With `begin` the new key overwrites it
  // there, so child processes inherit the key used here.
  if (key_.empty() && begin) {
    const std::string hex = util::generateHex(util::macKeyBytes);
    key_ = *util::fromHex(hex);
    ::setenv(keyVariable, hex.c_str(), 1);
  }
}

// Takes the key as raw bytes, not hex, and does not check its length. `fs` is kept by reference
// and must outlive this object.
ManifestHandover::ManifestHandover(const brelin::filesystem::base_filesystem& fs, path folder, std::string key)
    : fs_(fs), folder_(std::move(folder)), key_(std::move(key)) {}

std::optional<path> ManifestHandover::file(std::error_code& ec) const {
  const auto folder = engine::privateStagingFolder(fs_, folder_, ec);
  if (!folder) return std::nullopt;
  return *folder / fileName;
}

std::optional<HandedManifest> ManifestHandover::take(const std::string& url, std::string& why, bool* stale) const {
  if (stale != nullptr) *stale = false;
  if (key_.empty()) {
    why = "this start hands nothing over";
    return std::nullopt;
  }
  std::error_code ec;
  const auto at = file(ec);
  if (!at) {
    why = "there is no private folder for it (" + ec.message() + ")";
    return std::nullopt;
  }
  if (fs_.symlink_details(*at, ec).type == brelin::filesystem::file_type::not_found && !ec) {
    why = "none was handed over";
    return std::nullopt;
  }
  const std::string text = fs_.read_regular_file(*at, static_cast<std::size_t>(maxHandoverBytes), true, ec);
  if (ec) {
    why = ec == std::errc::file_too_large ? "it is larger than a handover can be"
                                          : "it cannot be read (" + brelin::filesystem::describe_refusal(ec) + ")";
    return std::nullopt;
  }
  // The seal comes first because the URL and fetch time compared below are read from this same
  // text.
  auto m = openHandover(text, key_, why);
  if (!m) return std::nullopt;
  if (m->url != url) {
    why = "it is the manifest of another URL";
    return std::nullopt;
  }
  const auto age = Clock::now() - m->fetched;
  // A clock set back since the fetch makes any age doubtful.
  if (age > freshFor || age < -std::chrono::seconds(1)) {
    why = "it was fetched " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
          " s ago, more than " + std::to_string(freshFor.count()) + " s";
    // A manifest 75 s old with an ETag is returned when the caller passed `stale`, with `why`
    // filled in as well; a filled `why` alone therefore does not mean that nothing was taken.
    if (stale == nullptr || (m->etag.empty() && m->lastModified.empty())) return std::nullopt;
    *stale = true;
  }
  return m;
}

bool ManifestHandover::give(const HandedManifest& m) const {
  if (key_.empty()) return false;
  std::error_code ec;
  const auto at = file(ec);
  if (at) {
    const std::string text = sealHandover(m, key_);
    // Written under a random name in the same folder and then renamed, so a reader finds either
    // the previous handover or the whole new one, never half of it.
    path temporary = *at;
    temporary.components.back() += "." + util::generateHex(6) + ".tmp";
    brelin::filesystem::file_handle handle = fs_.create_file(temporary, false, ec);
    if (!ec) fs_.write_file(handle, text, ec);
    // Closing has its own error code, so it cannot hide an earlier write error; a failed close
    // still prevents the rename.
    std::error_code closeError;
    if (handle) fs_.close_file(handle, closeError);
    if (!ec) ec = closeError;
    if (!ec) fs_.rename(temporary, *at, ec);
    if (!ec) return true;
    // A separate code again, so the warning below names what went wrong first, not the outcome of
    // this clean-up.
    std::error_code ignored;
    fs_.remove(temporary, ignored);
  }
  REPORT_CRUMB(Update, Warning) << "The product manifest could not be handed over (" << ec.message()
                                << "); the next step of this start asks for it again.";
  return false;
}

void ManifestHandover::discard() const {
  if (key_.empty()) return;
  std::error_code ec;
  const auto folder = engine::privateStagingFolder(fs_, folder_, ec);
  if (folder) fs_.remove(*folder / fileName, ec);
}

// Only the environment changes: an object built earlier keeps its key and can still take, give or
// discard.
void ManifestHandover::end() { ::unsetenv(keyVariable); }

}  // namespace update
