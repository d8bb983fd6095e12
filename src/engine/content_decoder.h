// Decoding of staged LZMA-alone contents into the files of an update. Every decoded content
// is checked against the size and SHA-1 its file has in the release, and decoding stops as
// soon as it would pass that size. decompressFile decodes one file on the calling thread;
// ContentDecoder decodes many at once on a few threads of its own, the longest downloads
// first, within a budget of dictionary memory, so that a decoder never waits for memory while
// small contents wait behind a large one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/sha1.h"
#include "fs/filesystem.h"

namespace engine {

// A decoded content that is not the file the release states. The stream itself was verified
// as it arrived, so the copy the server publishes is damaged.
enum class ContentError { longer = 1, different = 2 };
const std::error_category& contentCategory();
std::error_code make_error_code(ContentError e);
}  // namespace engine

template <>
struct std::is_error_code_enum<engine::ContentError> : std::true_type {};

namespace engine {

// The file a decoded content must be, as the release states it.
struct ExpectedContent {
  static constexpr std::uint64_t anySize = ~std::uint64_t{0};
  std::string sha1;
  std::uint64_t size = anySize;
};

// Checks decoded bytes as they come: add() refuses the bytes that would pass the size,
// finish() compares size and SHA-1.
class ContentCheck {
 public:
  explicit ContentCheck(ExpectedContent expected) : expected_(std::move(expected)) {}
  bool add(std::string_view bytes);
  std::error_code finish();
  void reset();

 private:
  ExpectedContent expected_;
  SHA1 hash_;
  std::uint64_t count_ = 0;
  bool refused_ = false;
};

// Decodes the LZMA-alone file `from` into a new file `to` (made with create_file); on
// failure `to` keeps what was decoded so far. std::errc::no_message_available for a stream
// that is refused or does not end properly; a ContentError when it decodes to anything but
// `expected`.
std::error_code decompressFile(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& from,
                               const brelin::filesystem::path& to, const ExpectedContent& expected,
                               bool executable = false);

class ContentDecoder {
 public:
  explicit ContentDecoder(const brelin::filesystem::base_filesystem& fs) : fs_(fs) {}
  // Decoding not yet started is dropped; decoding under way is waited for.
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes `encoded` (`size` bytes as downloaded) into `decoded`, which must be `expected`;
  // the encoded file is removed once decoded, the decoded one when decoding failed. Called
  // from one thread.
  std::shared_future<std::error_code> decode(const brelin::filesystem::path& encoded, std::uint64_t size,
                                             const brelin::filesystem::path& decoded, const ExpectedContent& expected,
                                             bool executable);

 private:
  struct Job {
    brelin::filesystem::path encoded;
    brelin::filesystem::path decoded;
    ExpectedContent expected;
    bool executable = false;
    std::uint64_t size = 0;  // of the download, which orders the jobs: the longest first
    std::uint64_t need = 0;  // dictionary memory
    std::promise<std::error_code> done;
  };

  std::error_code run(const Job& job) const;
  void startThreads();
  void work();

  const brelin::filesystem::base_filesystem& fs_;
  bool started_ = false;

  // The threads take the longest job whose dictionary fits in the memory left; a thread with
  // nothing running beside it takes the longest whatever it needs.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Job> jobs_;  // longest first
  std::uint64_t memoryInUse_ = 0;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace engine
