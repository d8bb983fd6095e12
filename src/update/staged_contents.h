// The contents an update downloaded into its staging folder, as the file operations take
// them: an LZMA content is decoded on a pool of threads as soon as its download is complete
// (within a budget of dictionary memory), and every content is moved into place at its last
// use and copied at the uses before it. The files that result are those of copying and
// decoding each content at its operation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "fs/filesystem.h"
#include "tessel/update_solution.h"
#include "threadpool/executer.h"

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
    bool lzma = false;
    std::size_t lastUse = 0;
    std::shared_future<std::error_code> decoded;
  };
  // Dictionary memory shared by the decoders; one decoder may always run, whatever it needs.
  class Budget {
   public:
    explicit Budget(std::uint64_t bytes) : limit_(bytes) {}
    void acquire(std::uint64_t bytes);
    void release(std::uint64_t bytes);

   private:
    const std::uint64_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t used_ = 0;
    int holders_ = 0;
  };

  std::error_code decode(const brelin::filesystem::path& encoded);
  std::shared_future<std::error_code> startDecoding(const brelin::filesystem::path& encoded);

  const brelin::filesystem::base_filesystem& fs_;
  const tessel::update_solution& solution_;
  std::map<brelin::filesystem::path, Content> contents_;  // by staged path
  Budget budget_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<threadpool::Executer> decoders_;  // last: stopped first
};
