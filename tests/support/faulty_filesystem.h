// A filesystem that fails on purpose, as a full disk or an unlucky moment would make it: it
// counts the changes it makes (writing, creating, linking, renaming, exchanging, removing,
// syncing), and the change chosen, and every later one of its kind, fails with the error chosen. It can
// also report less free space than there is, or no folder exchange. Any thread may call it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "fs/posix_filesystem.h"

namespace testsupport {

class FaultyFilesystem : public brelin::filesystem::posix_filesystem {
 public:
  // Changes of `kind` ("write", "create", "mkdir", "link", "symlink", "rename", "exchange",
  // "chmod", "remove", "sync"; empty: any) fail with `error` once `after` of them have
  // succeeded.
  void failChanges(const std::string& kind, std::size_t after, std::errc error) {
    std::lock_guard lock(mutex_);
    kind_ = kind;
    after_ = after;
    error_ = error;
    counted_ = 0;
    armed_ = true;
  }
  void heal() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  // The changes counted since failChanges (all of them while none was chosen).
  std::size_t changes() const {
    std::lock_guard lock(mutex_);
    return counted_;
  }
  void reportAvailable(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    available_ = bytes;
  }

  bool write_file(brelin::filesystem::file_handle& h, const char* data, std::size_t count,
                  std::error_code& ec) const override {
    return !fails("write", ec) && posix_filesystem::write_file(h, data, count, ec);
  }
  bool write_at(brelin::filesystem::file_handle& h, std::uint64_t offset, const char* data, std::size_t count,
                std::error_code& ec) const override {
    return !fails("write", ec) && posix_filesystem::write_at(h, offset, data, count, ec);
  }
  brelin::filesystem::file_handle create_file(const brelin::filesystem::path& p, bool executable,
                                              std::error_code& ec) const override {
    if (fails("create", ec)) return {};
    return posix_filesystem::create_file(p, executable, ec);
  }
  bool create_directory(const brelin::filesystem::path& p, std::uint32_t mode, std::error_code& ec) const override {
    return !fails("mkdir", ec) && posix_filesystem::create_directory(p, mode, ec);
  }
  bool mkdir(const brelin::filesystem::path& p, std::error_code& ec) const override {
    return !fails("mkdir", ec) && posix_filesystem::mkdir(p, ec);
  }
  bool hard_link(const brelin::filesystem::path& a, const brelin::filesystem::path& b,
                 std::error_code& ec) const override {
    return !fails("link", ec) && posix_filesystem::hard_link(a, b, ec);
  }
  bool symlink(const brelin::filesystem::path& l, const brelin::filesystem::path& t,
               std::error_code& ec) const override {
    return !fails("symlink", ec) && posix_filesystem::symlink(l, t, ec);
  }
  bool rename(const brelin::filesystem::path& a, const brelin::filesystem::path& b,
              std::error_code& ec) const override {
    return !fails("rename", ec) && posix_filesystem::rename(a, b, ec);
  }
  bool exchange(const brelin::filesystem::path& a, const brelin::filesystem::path& b,
                std::error_code& ec) const override {
    return !fails("exchange", ec) && posix_filesystem::exchange(a, b, ec);
  }
  bool set_mode(const brelin::filesystem::path& p, std::uint32_t mode, std::error_code& ec) const override {
    return !fails("chmod", ec) && posix_filesystem::set_mode(p, mode, ec);
  }
  bool set_executable(const brelin::filesystem::path& p, bool x, std::error_code& ec) const override {
    return !fails("chmod", ec) && posix_filesystem::set_executable(p, x, ec);
  }
  bool remove_impl(const brelin::filesystem::path& p, std::error_code& ec) const override {
    return !fails("remove", ec) && posix_filesystem::remove_impl(p, ec);
  }
  bool sync_file(brelin::filesystem::file_handle& h, std::error_code& ec) const override {
    return !fails("sync", ec) && posix_filesystem::sync_file(h, ec);
  }
  bool sync(const brelin::filesystem::path& p, std::error_code& ec) const override {
    return !fails("sync", ec) && posix_filesystem::sync(p, ec);
  }
  bool sync_filesystem(const brelin::filesystem::path& p, std::error_code& ec) const override {
    return !fails("sync", ec) && posix_filesystem::sync_filesystem(p, ec);
  }
  brelin::filesystem::space_info space(const brelin::filesystem::path& p, std::error_code& ec) const override {
    brelin::filesystem::space_info info = posix_filesystem::space(p, ec);
    std::lock_guard lock(mutex_);
    if (available_) info.available = info.free = *available_;
    return info;
  }

 private:
  bool fails(const char* kind, std::error_code& ec) const {
    std::lock_guard lock(mutex_);
    if (!armed_ || (!kind_.empty() && kind_ != kind)) return false;
    if (counted_++ < after_) return false;
    ec = std::make_error_code(error_);
    return true;
  }

  mutable std::mutex mutex_;
  std::string kind_;
  std::size_t after_ = 0;
  std::errc error_ = std::errc::io_error;
  mutable std::size_t counted_ = 0;
  bool armed_ = false;
  std::optional<std::uint64_t> available_;
};

}  // namespace testsupport
