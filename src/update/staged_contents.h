// The contents an update downloaded into its staging folder, as the file operations take
// them: an LZMA content is decoded on a pool of threads as soon as its download is complete
// (within a budget of dictionary memory), and every content is moved into place at its last
// use and copied at the uses before it. The files that result are those of copying and
// decoding each content at its operation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/filesystem.h"
#include "tessel/update_solution.h"

class StagedContents {
 public:
  StagedContents(const brelin::filesystem::base_filesystem& fs, const tessel::update_solution& solution);
  // Decoding not yet started is dropped; decoding under way is waited for.
  ~StagedContents();
  StagedContents(const StagedContents&) = delete;
  StagedContents& operator=(const StagedContents&) = delete;

  // The download of that index has completed and been verified.
  void downloaded(std::size_t download);
  // Applies the CopyFile or Decompress operation of that index: its file, whole, at `destination`.
  void place(std::size_t operation, const brelin::filesystem::path& destination, std::error_code& ec);

 private:
  struct Content {
    brelin::filesystem::path staged;
    std::uint64_t size = 0;  // as downloaded
    bool lzma = false;
    std::size_t lastUse = 0;
    std::shared_future<std::error_code> decoded;
  };
  static constexpr std::size_t none = ~std::size_t{0};
  struct Job {
    brelin::filesystem::path encoded;
    std::uint64_t size = 0;  // of the download, which orders the jobs: the longest first
    std::uint64_t need = 0;  // dictionary memory
    std::promise<std::error_code> done;
  };

  std::shared_future<std::error_code> startDecoding(const brelin::filesystem::path& encoded, std::uint64_t size);
  std::error_code decode(const brelin::filesystem::path& encoded) const;
  void decoder();

  const brelin::filesystem::base_filesystem& fs_;
  const tessel::update_solution& solution_;
  // Touched by the caller's thread only.
  std::vector<Content> contents_;              // one per download
  std::vector<std::size_t> operationContent_;  // per operation: its content, or none

  // The decoders take the longest job whose dictionary fits in the memory left; a decoder
  // with nothing running beside it takes the longest whatever it needs.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Job> jobs_;  // longest first
  std::uint64_t memoryInUse_ = 0;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> decoders_;
};
