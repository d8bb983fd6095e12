// The forms a content's file can be made from, and what each costs: the bytes it takes over
// the wire and in how many requests, what it needs of the installed folder, and the work of
// decoding it. Decoding runs as the bytes arrive, so a form takes the longer of its transfer
// and its decoding, not their sum; the form chosen for a file is the one that ends first on
// the link at hand, and the fewest bytes where two end together. Values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace engine {

enum class FormKind {
  Raw,       // the content itself
  Lzma,      // an LZMA-alone copy, decoded as it arrives
  Chunks,    // zstd-compressed chunks of a chunked copy, the rest of the file from the installed one
  KeptLzma,  // an LZMA copy an earlier run downloaded and verified: decoded from the disk
  Patch,     // a patch from the installed file of an earlier version, applied as it arrives
};

// What a form needs and how it decodes, the same for every content.
struct FormTraits {
  const char* name;     // for the log: "the raw copy"
  bool decodes;         // its bytes are decoded into the content
  bool readsInstalled;  // it needs the installed file of an earlier version
  bool fetches;         // it takes bytes over the wire
};
const FormTraits& traitsOf(FormKind kind);

// What making one content's file in one form costs.
struct FormCost {
  FormKind kind = FormKind::Raw;
  std::uint64_t wireBytes = 0;       // fetched
  std::uint32_t requests = 1;        // round trips before the first byte, one a request
  std::uint64_t decodedBytes = 0;    // put out by its decoder (the content's size when it decodes)
  std::uint64_t installedBytes = 0;  // read from the installed file
};

// The link as measured from the first answers: its rate for the bytes of this update, and
// the time a request waits for its first byte.
struct LinkRate {
  double bytesPerSecond = 0;  // 0: not measured yet
  double roundTripSeconds = 0;
};

// Bytes put out a second by one thread, per decoding form, and how many threads decode at
// once (every decoding form shares them). LZMA's default is this code's decoder on an
// ordinary core (bench/README.md); the others are of the order of zstd's and a disk's.
struct DecodeRates {
  double lzmaBytesPerSecond = 100e6;
  double chunksBytesPerSecond = 1000e6;  // zstd frames
  double installedBytesPerSecond = 2e9;  // reading and hashing the installed file
  double patchBytesPerSecond = 250e6;    // a zstd frame over the mapped installed file
  unsigned threads = 1;
  double of(FormKind kind) const;
};

// The time a form takes: its requests, then the longer of its transfer and its decoding.
// Without a measured link, the transfer counts for its bytes alone (a form that fetches
// nothing ends first; else the fewest bytes).
double secondsFor(const FormCost& cost, const LinkRate& link, const DecodeRates& rates);

struct FormChoice {
  std::size_t index = 0;  // of the form chosen
  double seconds = 0;     // its time; 0 when the link is not measured
  std::string why;        // for the log
};

// The form of `costs` that ends first; REQUIRES: costs not empty.
FormChoice chooseForm(std::span<const FormCost> costs, const LinkRate& link, const DecodeRates& rates);

}  // namespace engine
