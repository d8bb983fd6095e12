/*
 * Estimates how long each form of a file takes and picks the one that ends first, with a line for
 * the log that says why. chooseForm() compares the results of secondsFor(), which draws on the
 * traits table and the decode rates. While the link is not measured, the same comparison runs on
 * bytes instead of seconds.
 */
#include "engine/forms.h"

#include <algorithm>
#include <cstdio>

namespace engine {

namespace {

// Indexed by FormKind's value in traitsOf(), so the rows must stay in the order of the enum.
constexpr FormTraits traits[] = {
    {"the raw copy", false, false, true},   {"the LZMA copy", true, false, true},
    {"the chunked copy", true, true, true}, {"the kept LZMA copy", true, false, false},
    {"the patch", true, true, true},
};

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

std::string described(const FormCost& cost, const LinkRate& link, const DecodeRates& rates) {
  std::string text = std::string(traitsOf(cost.kind).name) + " (" + megabytes(cost.wireBytes);
  // Without a measured link secondsFor() returns bytes, which must not be printed as seconds.
  if (link.bytesPerSecond > 0) text += ", " + seconds(secondsFor(cost, link, rates));
  return text + ")";
}

}  // namespace

const FormTraits& traitsOf(FormKind kind) { return traits[static_cast<std::size_t>(kind)]; }

double DecodeRates::of(FormKind kind) const {
  switch (kind) {
    case FormKind::Lzma:
    case FormKind::KeptLzma: return lzmaBytesPerSecond;
    case FormKind::Chunks: return chunksBytesPerSecond;
    case FormKind::Patch: return patchBytesPerSecond;
    case FormKind::Raw: break;
  }
  // 0 stands for no decoding; secondsFor() tests for it before it divides.
  return 0;
}

// Waiting for requests counts with the transfer, and decoding adds to reading the installed file;
// the longer side is the result. One request of 0.1 s and 10 MB at 5 MB/s take 2.1 s; if 300 MB
// are decoded at 100 MB/s by one thread, the result is 3 s.
double secondsFor(const FormCost& cost, const LinkRate& link, const DecodeRates& rates) {
  // A byte count, comparable only with other results for an unmeasured link.
  if (link.bytesPerSecond <= 0) return static_cast<double>(cost.wireBytes);
  const double transfer =
      cost.requests * link.roundTripSeconds + static_cast<double>(cost.wireBytes) / link.bytesPerSecond;
  double work = 0;
  // A thread count of 0 is taken as 1, which keeps the divisions below valid.
  const double threads = std::max(1u, rates.threads);
  if (traitsOf(cost.kind).decodes && rates.of(cost.kind) > 0) {
    work += static_cast<double>(cost.decodedBytes) / (rates.of(cost.kind) * threads);
  }
  if (cost.installedBytes > 0 && rates.installedBytesPerSecond > 0) {
    work += static_cast<double>(cost.installedBytes) / (rates.installedBytesPerSecond * threads);
  }
  return std::max(transfer, work);
}

FormChoice chooseForm(std::span<const FormCost> costs, const LinkRate& link, const DecodeRates& rates) {
  std::size_t best = 0;
  double bestTime = secondsFor(costs[0], link, rates);
  for (std::size_t i = 1; i < costs.size(); ++i) {
    const double t = secondsFor(costs[i], link, rates);
    // Ties go to the fewer bytes (they cost the server and the player's line less), then to
    // the form with less work.
    const bool fewer = costs[i].wireBytes < costs[best].wireBytes || (costs[i].wireBytes == costs[best].wireBytes &&
                                                                      costs[i].decodedBytes < costs[best].decodedBytes);
    // When time, wire bytes and decoded bytes are all equal, the earlier form stays.
    if (t < bestTime || (t == bestTime && fewer)) {
      best = i;
      bestTime = t;
    }
  }
  FormChoice choice{best, link.bytesPerSecond > 0 ? bestTime : 0, described(costs[best], link, rates)};
  // A single form gets only its description. With two, the text reads like "the LZMA copy (4.0 MB,
  // 0.90 s) ends first on a link of 5.0 MB/s; not the raw copy (10.0 MB, 2.10 s)".
  if (costs.size() > 1) {
    choice.why += link.bytesPerSecond > 0
                      ? " ends first on a link of " + megabytes(static_cast<std::uint64_t>(link.bytesPerSecond)) + "/s"
                      : " is the fewest bytes (the link is not measured yet)";
    std::string others;
    for (std::size_t i = 0; i < costs.size(); ++i) {
      if (i == best) continue;
      others += (others.empty() ? "" : ", ") + described(costs[i], link, rates);
    }
    choice.why += "; not " + others;
  }
  return choice;
}

}  // namespace engine
