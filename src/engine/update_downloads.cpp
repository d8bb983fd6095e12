#include "engine/update_downloads.h"

#include <algorithm>
#include <condition_variable>

#include "codec/sha1.h"
#include "engine/form_order.h"
#include "engine/forms.h"
#include "platform/platform.h"
#include "report/streams.h"

using brelin::filesystem::file_type;
using brelin::filesystem::path;
using Kind = engine::Form::Kind;

namespace engine {

namespace {

// Contents on their way at once: enough to keep the net queue's transfers busy.
constexpr std::size_t downloadWindow = 512;

// Whether a file the staging folder holds is a regular file of ours of that size.
bool ownFileOfSize(const brelin::filesystem::base_filesystem& fs, const path& file, std::uint64_t size) {
  std::error_code ec;
  const auto details = fs.symlink_details(file, ec);
  return !ec && details.type == file_type::regular && details.owner == brelin::platform::effectiveUserId() &&
         fs.file_size(file, ec) == size && !ec;
}

// Whether a download kept in the staging folder by an earlier run is whole and right: its
// size, then its SHA-1, read again once its bytes are on the disk (an earlier run killed may
// have left them in memory only, where a power cut would take them from the new tree).
// Anything else there is removed.
bool keptDownload(const brelin::filesystem::base_filesystem& fs, const path& file,
                  const tessel::download_operation& download) {
  std::error_code ec;
  if (!ownFileOfSize(fs, file, download.size) || !fs.sync(file, ec)) {
    fs.remove(file, ec);
    return false;
  }
  SHA1 hash;
  auto in = fs.open_file(file, "rb", ec);
  std::string piece;
  while (!ec && fs.read_file(in, piece, 1u << 20, ec) && !piece.empty()) hash.update(piece.data(), piece.size());
  std::error_code ignored;
  fs.close_file(in, ignored);
  if (!ec && hash.final() == download.download_sha1) return true;
  fs.remove(file, ignored);
  return false;
}

// How many bytes of a download an earlier run left in its part: a regular file of ours,
// shorter than the download, whose bytes are on the disk once synced; anything else is
// removed.
std::uint64_t keptPart(const brelin::filesystem::base_filesystem& fs, const path& part, std::uint64_t size) {
  std::error_code ec;
  const auto details = fs.symlink_details(part, ec);
  if (ec || details.type == file_type::not_found) return 0;
  const std::uint64_t have = details.type == file_type::regular && details.owner == brelin::platform::effectiveUserId()
                                 ? fs.file_size(part, ec)
                                 : 0;
  if (!ec && have > 0 && have < size && fs.sync(part, ec)) return have;
  fs.remove(part, ec);
  return 0;
}

// Whether a transfer ended because the network failed, not because its bytes were refused.
bool cutOff(const brelin::net::TransferOutcome& transfer) {
  using brelin::net::TransferProblem;
  switch (transfer.problem) {
    case TransferProblem::HostNotFound:
    case TransferProblem::ConnectionRefused:
    case TransferProblem::NoRoute:
    case TransferProblem::TimedOut:
    case TransferProblem::ConnectionLost: return true;
    default: return false;
  }
}

// The file a form keeps in the staging folder while it runs: a raw part, an LZMA stream, a
// patch.
path keptFileOf(const Form& form, const path& home) {
  if ((form.kind == Kind::Raw || form.kind == Kind::Chunks) && form.destination != home) return form.destination;
  if (form.kind == Kind::Lzma || form.kind == Kind::KeptLzma || form.kind == Kind::Patch) return form.stream;
  return {};
}

// The forms of a content, the one that ends first first (the fewest bytes, while the link is
// not measured); forms that cost the same keep their places (an LZMA copy before the raw one
// it falls back to).
void cheapestFirst(ContentToFetch& content) {
  const LinkRate link{};
  const DecodeRates rates{};
  std::stable_sort(content.forms.begin(), content.forms.end(), [&](const Form& a, const Form& b) {
    return secondsFor(costOf(a, content.size), link, rates) < secondsFor(costOf(b, content.size), link, rates);
  });
}

}  // namespace

UpdateDownloads::UpdateDownloads(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                                 const tessel::update_solution& solution, const tessel::release& target,
                                 StagedContents& staged, Report report)
    : fs_(fs),
      queue_(queue),
      solution_(solution),
      target_(target),
      staged_(staged),
      report_(std::move(report)),
      keptStream_(solution.downloads.size(), false) {}

void UpdateDownloads::reuseKept(std::vector<bool>& reused) {
  for (std::size_t i = 0; i < solution_.downloads.size(); ++i) {
    if (!staged_.resumable(i)) continue;
    const tessel::download_operation& download = solution_.downloads[i];
    const path file = staged_.stagedFileOf(i);
    if (staged_.lzma(i)) {
      // Verified again as it is decoded, read once.
      keptStream_[i] = ownFileOfSize(fs_, file, download.size);
      continue;
    }
    if (!keptDownload(fs_, file, download)) continue;
    REPORT_CRUMB(Update, Info) << "Reusing " << download.url << ", downloaded and verified by an earlier run.";
    staged_.downloaded(i);
    report_(i, static_cast<long long>(download.size), static_cast<long long>(download.size));
    reused[i] = true;
  }
}

ContentToFetch UpdateDownloads::contentOf(std::size_t d, const std::shared_ptr<const ChunkedCopy>& chunks) const {
  ContentToFetch content = formsOf(d, chunks);
  cheapestFirst(content);
  if (const std::string why = orderByTime(content, queue_.link(), DecodeRates{}); !why.empty()) {
    REPORT_CRUMB(Update, Info) << "For " << solution_.downloads[d].url << ", " << why << ".";
  }
  return content;
}

ContentToFetch UpdateDownloads::formsOf(std::size_t d, const std::shared_ptr<const ChunkedCopy>& chunks) const {
  const tessel::download_operation& download = solution_.downloads[d];
  ContentToFetch content{std::string(download.sha1), download.content_size, {}};
  const path home = staged_.homeOf(d);
  const bool executable = staged_.homeExecutable(d);
  if (d < patches_.size() && patches_[d]) {
    const PatchFrom& from = *patches_[d];
    Form patch = Form::of(Kind::Patch, from.url, {}, from.size, home, executable);
    patch.base = from.base;
    patch.baseSize = from.baseSize;
    if (staged_.resumable(d)) {
      patch.stream = patchPartOf(staged_.stagedFileOf(d));
      patch.kept = keptPart(fs_, patch.stream, from.size);
    }
    content.forms.push_back(std::move(patch));
  }
  if (chunks) {
    Form rebuilt =
        Form::of(Kind::Chunks, chunks->url, std::string(download.sha1), download.content_size, home, executable);
    rebuilt.chunks = chunks;
    // Rebuilt from nothing installed, a large content is made in the staging folder, where a
    // later run takes the chunks it holds.
    if (chunks->installed.components.empty() || chunks->installed.parent_path() == solution_.staging) {
      if (staged_.resumable(d) && !staged_.lzma(d)) {
        rebuilt.destination = chunksPartOf(staged_.stagedFileOf(d));
        rebuilt.executable = false;  // set when placed
      }
    }
    content.forms.push_back(std::move(rebuilt));
  }
  const path staged = staged_.stagedFileOf(d);
  if (!staged_.lzma(d)) {
    Form raw =
        Form::of(Kind::Raw, std::string(download.url), std::string(download.sha1), download.size, home, executable);
    if (staged_.resumable(d)) {
      raw.destination = partOf(staged);
      raw.executable = false;
      raw.kept = keptPart(fs_, raw.destination, download.size);
    }
    content.forms.push_back(std::move(raw));
    return content;
  }
  if (keptStream_[d]) {
    Form kept = Form::of(Kind::KeptLzma, std::string(download.url), std::string(download.download_sha1), download.size,
                         home, executable);
    kept.stream = staged;
    content.forms.push_back(std::move(kept));
  }
  Form lzma = Form::of(Kind::Lzma, std::string(download.url), std::string(download.download_sha1), download.size, home,
                       executable);
  if (staged_.resumable(d)) {
    lzma.stream = partOf(staged);
    lzma.kept = keptPart(fs_, lzma.stream, download.size);
  }
  content.forms.push_back(std::move(lzma));
  // The raw copy the release also offers: taken when the LZMA copy is damaged or missing.
  if (const auto sources = target_.sources.find(download.sha1); sources != target_.sources.end()) {
    for (const tessel::source_view source : sources->second) {
      if (source.kind == tessel::source_entry::download && source.compression == tessel::CompressionType::Raw) {
        content.forms.push_back(
            Form::of(Kind::Raw, std::string(source.url), std::string(download.sha1), source.size, home, executable));
        break;
      }
    }
  }
  return content;
}

std::optional<FailureCause> UpdateDownloads::ended(std::size_t d, const FetchResult& result,
                                                   const ContentToFetch& content) {
  const path home = staged_.homeOf(d);
  const path staged = staged_.stagedFileOf(d);
  std::error_code ec;
  if (result.verified) {
    const Form& made = content.forms[result.form];
    // Of the forms tried, only the one that made the file keeps what it staged, named for
    // what it holds (the raw content, or the LZMA stream as it came): a later run takes it.
    for (std::size_t i = 0; i < result.form; ++i) {
      if (const path kept = keptFileOf(content.forms[i], home); !kept.components.empty()) fs_.remove(kept, ec);
    }
    const path kept = keptFileOf(made, home);
    if (made.kind == Kind::Patch) {
      if (!kept.components.empty()) fs_.remove(kept, ec);  // the content is at home; the patch is done with
    } else if (!kept.components.empty() && kept != staged && !fs_.rename(kept, staged, ec)) {
      return FailureCause::ofFileError(ec);
    }
    if ((made.kind == Kind::Raw || made.kind == Kind::Chunks) && made.destination != home) {
      staged_.downloaded(d);
    } else {
      staged_.placedAtHome(d);
    }
    return std::nullopt;
  }
  // A part is kept for the next run only when the network cut it off (or the player did):
  // bytes that were refused go.
  const bool cut = result.cancelled || cutOff(result.transfer);
  for (std::size_t i = 0; i < content.forms.size() && i <= result.form; ++i) {
    const path kept = keptFileOf(content.forms[i], home);
    if (!kept.components.empty() && !(cut && i == result.form)) fs_.remove(kept, ec);
  }
  if (result.cancelled) return FailureCause::of(FailureCause::Kind::Cancelled);
  const std::string why = result.fileError ? result.fileError.message() : result.reason;
  REPORT_CRUMB(Update, Error) << "Download of " << content.forms[std::min(result.form, content.forms.size() - 1)].url
                              << " failed" << (why.empty() ? "" : ": " + why) << ".";
  if (result.fileError) return FailureCause::ofFileError(result.fileError);
  return FailureCause::of(result.transfer);
}

void UpdateDownloads::seedFreshRebuilds(std::vector<DeltaCandidate>& candidates) const {
  for (DeltaCandidate& c : candidates) {
    if (!c.installed.empty() || !staged_.resumable(c.download) || staged_.lzma(c.download)) continue;
    const path staged = staged_.stagedFileOf(c.download);
    // What an earlier run kept of the content: its rebuild, or its raw part. The rebuild is
    // made anew where it lies, so what it held is read from beside it.
    const path rebuilt = chunksPartOf(staged);
    path seed = partOf(staged);
    std::uint64_t size = keptPart(fs_, seed, c.size);
    std::error_code ec;
    if (const std::uint64_t made = keptPart(fs_, rebuilt, c.size); made > size) {
      seed = staged;
      seed.components.back() += ".seed";
      fs_.remove(seed, ec);
      if (!fs_.rename(rebuilt, seed, ec)) continue;
      size = made;
    }
    if (size == 0) continue;
    REPORT_CRUMB(Update, Info) << "The chunks of " << c.rawUrl << " are taken from the " << size
                               << " bytes an earlier run kept of it.";
    c.installed = seed;
    c.installedSize = size;
  }
}

void UpdateDownloads::cancel() {
  cancelled_ = true;
  std::lock_guard lock(mutex_);
  if (engine_ != nullptr) engine_->cancel();
}

bool UpdateDownloads::run(const std::vector<bool>& reused, std::vector<DeltaCandidate> candidates,
                          FailureCause& cause) {
  const std::size_t count = solution_.downloads.size();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::size_t, FetchResult>> endedNow;
  std::optional<FailureCause> firstFailure;
  bool planned = false;  // guarded by the mutex
  {
    TransferEngine engine(fs_, queue_);
    {
      std::lock_guard lock(mutex_);
      engine_ = &engine;
    }
    if (cancelled_) engine.cancel();
    // Large contents whose chunk index the tree offers go by the chunks the installed files
    // lack: the indexes are on their way while the other contents download.
    // A content with a patch goes by it: the publisher offers one only where it costs fewer
    // bytes than the chunks the installed file lacks.
    std::erase_if(candidates,
                  [this](const DeltaCandidate& c) { return c.download < patches_.size() && patches_[c.download]; });
    seedFreshRebuilds(candidates);
    ChunkPlanning planning(fs_, queue_, std::move(candidates), solution_, reused);
    planning.whenPlanned([&] {
      std::lock_guard lock(mutex);
      planned = true;
      changed.notify_one();
    });
    // The largest contents start first and the small ones fill the gaps behind them; a
    // large LZMA stream then also starts decoding early, while the rest download.
    std::vector<bool> byChunks(count, false);
    for (const std::size_t d : planning.downloads()) byChunks[d] = true;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < count; ++i) {
      if (!reused[i] && !byChunks[i]) order.push_back(i);
    }
    const auto largestFirst = [this](std::size_t a, std::size_t b) {
      return solution_.downloads[a].size > solution_.downloads[b].size;
    };
    std::stable_sort(order.begin(), order.end(), largestFirst);
    std::vector<ContentToFetch> contents(count);
    const auto start = [&](std::size_t i) {
      contents[i] = contentOf(i, byChunks[i] ? planning.copyOf(i) : nullptr);
      engine.fetch(
          contents[i], [this, i](long long received, long long total) { report_(i, received, total); },
          [&, i](const FetchResult& result) {
            std::lock_guard lock(mutex);
            endedNow.emplace_back(i, result);
            changed.notify_one();
          });
    };
    std::size_t next = 0;
    std::size_t running = 0;
    bool waiting = !planning.downloads().empty();  // for the planned downloads to join the order
    while (next < order.size() || running > 0 || waiting) {
      for (; next < order.size() && running < downloadWindow; ++next, ++running) start(order[next]);
      std::vector<std::pair<std::size_t, FetchResult>> batch;
      bool nowPlanned = false;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !endedNow.empty() || (waiting && planned); });
        batch.swap(endedNow);
        nowPlanned = waiting && planned;
      }
      if (nowPlanned) {
        // They are all large: they go before what has not started yet.
        waiting = false;
        std::vector<std::size_t> late = planning.downloads();
        std::stable_sort(late.begin(), late.end(), largestFirst);
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(next), late.begin(), late.end());
      }
      for (const auto& [i, result] : batch) {
        --running;
        std::optional<FailureCause> failure = ended(i, result, contents[i]);
        contents[i] = {};
        if (failure && !firstFailure) firstFailure = std::move(failure);
      }
    }
    std::lock_guard lock(mutex_);
    engine_ = nullptr;
  }
  if (!firstFailure) return true;
  if (firstFailure->kind != FailureCause::Kind::Cancelled)
    REPORT_EVENT << "Some downloads failed, update will not proceed.";
  cause = *firstFailure;
  return false;
}

}  // namespace engine
