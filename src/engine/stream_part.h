// The part of an encoded stream (an LZMA copy, a patch) that the staging folder keeps while
// it downloads, so that a later run decodes the bytes kept and asks only for the rest. Only
// the received bytes are written; they are read back only to resume. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <system_error>

#include "fs/filesystem.h"

namespace engine {

class StreamPart {
 public:
  // Takes `size` kept bytes at `offset`, in order; false stops the reading.
  using Feed = std::function<bool(std::uint64_t offset, const char* data, std::size_t size)>;
  enum class Opened { None, Made, Resumed, Unreadable, Failed };

  // `part` empty: nothing is kept. `kept`: bytes of it an earlier run left.
  StreamPart(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path part, std::uint64_t kept)
      : fs_(fs), part_(std::move(part)), kept_(kept) {}
  ~StreamPart() { close(); }
  StreamPart(const StreamPart&) = delete;
  StreamPart& operator=(const StreamPart&) = delete;

  // Resumed once every kept byte went to `feed`; Unreadable when they could not (the stream
  // must come whole); Made for a new part; Failed (with `ec`) when it could not be made.
  Opened open(const Feed& feed, std::error_code& ec);
  // The part made anew, empty, after kept bytes that were of no use.
  Opened restart(std::error_code& ec);
  // The received bytes at `offset`, kept.
  bool store(std::uint64_t offset, const char* data, std::size_t size, std::error_code& ec);
  void close();

 private:
  const brelin::filesystem::base_filesystem& fs_;
  const brelin::filesystem::path part_;
  const std::uint64_t kept_;
  brelin::filesystem::file_handle handle_;
};

}  // namespace engine
