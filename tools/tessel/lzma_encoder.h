// LZMA-alone encoding with the LZMA SDK's encoder, for the publisher: a 13-byte header
// (properties, dictionary size, uncompressed size) and the compressed data, ending with an
// end marker so that the launcher's decoder accepts it. The streaming form writes the
// unknown-size marker, so that the stream ends at its end marker however a reader cuts it
// up; it holds only the encoder's tables and window, so its memory depends on the
// dictionary, not on the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace lzma_alone {

struct Options {
  bool knownSize = true;  // false writes the unknown-size marker
  bool endMarker = true;
  int level = 6;
  std::uint32_t dictionary = 0;  // 0: a power of two from 64 KiB that holds the data, at most 16 MiB
};

// Empty on failure (out of memory).
std::string encode(const std::string& data, Options options = {});

// Fills `buffer` with up to `capacity` bytes and sets `got` (0 at the end); false on a read error.
using Reader = std::function<bool(char* buffer, std::size_t capacity, std::size_t& got)>;
// Takes the next piece of the stream; false stops the encoding.
using Writer = std::function<bool(const char* data, std::size_t size)>;

enum class Result { Ok, ReadFailed, WriteFailed, OutOfMemory };

// Encodes everything `read` yields; `size`, the content's expected size, only sizes the
// encoder. The caller checks that the reader gave exactly the bytes it meant.
Result encodeStream(const Reader& read, const Writer& write, std::uint64_t size, std::uint32_t dictionary);

// The dictionary for a content of `size` bytes: the smallest power of two that holds a
// quarter of it, from 64 KiB up to `largest`. Matches further back than that are rare: on
// a Java runtime a dictionary of the whole content saves under 1 % more, and an encoder
// holds about 11.5 times its dictionary.
std::uint32_t dictionaryFor(std::uint64_t size, std::uint32_t largest);
// What an encoder with this dictionary holds at most (match finder, window, state), in bytes.
std::uint64_t memoryFor(std::uint32_t dictionary);

}  // namespace lzma_alone
