// Rebuilding one content from a chunked copy: the chunks an installed file holds are copied
// from it, the others fetched from the copy with Range requests (adjacent ones in one
// request), each decoded and checked against its hash as it arrives and written at its
// place in the new file; then the whole file is checked against the release's SHA-1. A
// server that ignores the Range header, a chunk that does not match its hash, a failed
// transfer or a file of the wrong SHA-1 makes the rebuild fail, and the caller downloads
// the whole content instead. Requests run on the net queue's worker thread; prepare() and
// complete() on one other thread, never while requests are running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chunks/delta_plan.h"
#include "codec/sha1.h"
#include "fs/filesystem.h"
#include "net/request.h"

class ChunkedFetch {
 public:
  // `installed` may be empty (no file to take chunks from). `progress` receives the bytes
  // received over all requests and their total.
  ChunkedFetch(const brelin::filesystem::base_filesystem& fs, chunks::ChunkIndex index, chunks::DeltaPlan plan,
               std::string objectUrl, brelin::filesystem::path installed, brelin::filesystem::path home,
               std::function<void(long long received, long long total)> progress);
  ~ChunkedFetch();
  ChunkedFetch(const ChunkedFetch&) = delete;
  ChunkedFetch& operator=(const ChunkedFetch&) = delete;

  // Creates the new file (exclusively, at `home`) and the requests, not yet queued; empty
  // with the reason in failure() when the file cannot be made.
  std::vector<std::shared_ptr<brelin::net::NetRequest>> prepare();
  // After every request has finished: copies the installed chunks, closes and verifies the
  // file. False with the reason in failure(); the file is then removed.
  bool complete(const std::string& expectedSha1, bool executable);

  const std::string& failure() const { return failure_; }
  std::uint64_t fetchBytes() const { return plan_.fetchBytes; }

 private:
  class RangeHandler;
  friend class RangeHandler;

  void fail(std::string reason);
  bool writeChunk(std::size_t chunk, const std::string& bytes);
  void received(long long bytes);

  const brelin::filesystem::base_filesystem& fs_;
  const chunks::ChunkIndex index_;
  const chunks::DeltaPlan plan_;
  const std::string objectUrl_;
  const brelin::filesystem::path installed_;
  const brelin::filesystem::path home_;
  std::function<void(long long, long long)> progress_;
  brelin::filesystem::file_handle file_;
  std::vector<bool> written_;
  std::vector<std::shared_ptr<brelin::net::NetRequest>> requests_;
  long long receivedBytes_ = 0;
  std::string failure_;
};

// Collects a chunk index of at most `limit` bytes; larger answers are stopped. 404 and 403
// mean that none is offered (notOffered()).
class IndexHandler : public brelin::net::NetHandler {
 public:
  explicit IndexHandler(std::uint64_t limit) : limit_(limit) {}
  int finish(brelin::net::NetRequest* request) override;
  bool write(brelin::net::NetRequest* request, const char* data, std::size_t size) override;

  const std::string& body() const { return body_; }
  bool notOffered() const { return notOffered_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  std::uint64_t limit_;
  std::string body_;
  bool tooLarge_ = false;
  bool notOffered_ = false;
  int retries_ = 0;
};

// The value of a response header, trimmed, whatever the case of its name; empty when absent.
std::string responseHeader(const brelin::net::NetRequest& request, const std::string& name);
