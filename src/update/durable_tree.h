// Putting a new version on the disk before it takes a folder's place: once syncTree returns
// true, a power cut leaves every file of the tree with its bytes, and every folder with its
// entries. Until then any of them may be lost, each folder and file on its own.
// EarlyWriteback sends the tree's bytes on their way while it is still being built, so that
// the sync has little left to wait for; it promises nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "fs/filesystem.h"

bool syncTree(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& tree, std::error_code& ec);

class EarlyWriteback {
 public:
  // Writes out what has been written to the tree's filesystem so far, again and again, on a
  // thread of its own (the downloads' threads never wait for the disk), until destroyed.
  EarlyWriteback(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path tree);
  ~EarlyWriteback();
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};
