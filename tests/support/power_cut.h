// Power cuts over the filesystem seam. PowerCutRecorder is a real filesystem that also records
// every change it makes below a root folder (whose content is all on the disk when it starts):
// files made, written, linked, renamed, exchanged, removed, their modes, and the syncs. From
// the record it tells every state a power cut could leave after any number of the changes:
// what no sync covered may be lost, the bytes of each file on their own (kept, or zeros in
// their place with the size kept), and the changes of each folder's entries on their own, in
// any order the kernel may apply them (a change of a name comes after the earlier changes of
// that name). Any thread may use the filesystem; the states are asked for once it is idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/posix_filesystem.h"

namespace testsupport {

// One entry of a state a power cut left, as a start would find it.
struct CutEntry {
  char kind = 'f';      // 'f' a file, 'd' a folder, 'l' a link
  std::string content;  // a file's bytes, a link's target
  std::uint32_t mode = 0;
  // What a start reads of a file's inode: its number, times and size as they were last
  // changed (a power cut may keep them while taking the bytes).
  std::uint64_t inode = 0;
  std::chrono::system_clock::time_point modified{};
  std::chrono::system_clock::time_point changed{};
};
// Below the root, by relative path (a folder before what it holds).
using CutState = std::map<std::string, CutEntry>;

// Makes `state` real in the empty folder `into`.
void materialize(const CutState& state, const brelin::filesystem::path& into);

class PowerCutRecorder : public brelin::filesystem::posix_filesystem {
 public:
  explicit PowerCutRecorder(const brelin::filesystem::path& root);
  ~PowerCutRecorder() override;

  std::size_t changes() const;
  // The changes in words, in their order, for a failure's message.
  std::string describe() const;
  // What was done that the record cannot follow (a rename between folders, a path outside
  // the root, a file truncated...): empty when every change was recorded.
  std::vector<std::string> unrecorded() const;
  struct Count {
    std::size_t points = 0;    // numbers of changes after which the power was cut
    std::size_t combined = 0;  // ways the kernel may have left what was not synced, over all points
    std::size_t distinct = 0;  // distinct states among them, each handed to `visit`
  };
  // Every distinct state a power cut could leave after 0, 1, ... changes() changes. Only the
  // entries of the root whose names `watched` accepts (and what they hold) are taken apart;
  // the rest of the root is as it was when the power was cut.
  Count forEachCutState(const std::function<bool(const std::string& name)>& watched,
                        const std::function<void(const CutState&)>& visit) const;

  brelin::filesystem::file_handle create_file(const brelin::filesystem::path& p, bool executable,
                                              std::error_code& ec) const override;
  brelin::filesystem::file_handle open_own_file(const brelin::filesystem::path& p, std::error_code& ec) const override;
  brelin::filesystem::file_handle open_file(const brelin::filesystem::path& p, const char* mode,
                                            std::error_code& ec) const override;
  brelin::filesystem::file_handle open_log_file(const brelin::filesystem::path& p, bool append,
                                                std::error_code& ec) const override;
  brelin::filesystem::file_handle open_lock_file(const brelin::filesystem::path& p, std::uint32_t mode, bool ours,
                                                 std::error_code& ec) const override;
  bool write_new_file(const brelin::filesystem::path& p, std::uint32_t mode, std::string_view bytes,
                      std::error_code& ec) const override;
  bool close_file(brelin::filesystem::file_handle& handle, std::error_code& ec) const override;
  bool write_file(brelin::filesystem::file_handle& handle, const char* data, std::size_t count,
                  std::error_code& ec) const override;
  bool write_at(brelin::filesystem::file_handle& handle, std::uint64_t offset, const char* data, std::size_t count,
                std::error_code& ec) const override;
  bool resize(const brelin::filesystem::path& p, std::uint64_t size, std::error_code& ec) const override;
  bool mkdir(const brelin::filesystem::path& p, std::error_code& ec) const override;
  bool create_directory(const brelin::filesystem::path& p, std::uint32_t mode, std::error_code& ec) const override;
  bool rmdir(const brelin::filesystem::path& p, std::error_code& ec) const override;
  bool remove_impl(const brelin::filesystem::path& p, std::error_code& ec) const override;
  bool rename(const brelin::filesystem::path& from, const brelin::filesystem::path& to,
              std::error_code& ec) const override;
  bool exchange(const brelin::filesystem::path& a, const brelin::filesystem::path& b,
                std::error_code& ec) const override;
  bool hard_link(const brelin::filesystem::path& existing, const brelin::filesystem::path& link,
                 std::error_code& ec) const override;
  bool symlink(const brelin::filesystem::path& link, const brelin::filesystem::path& target,
               std::error_code& ec) const override;
  bool set_mode(const brelin::filesystem::path& p, std::uint32_t mode, std::error_code& ec) const override;
  bool set_executable(const brelin::filesystem::path& p, bool executable, std::error_code& ec) const override;
  bool sync_file(brelin::filesystem::file_handle& handle, std::error_code& ec) const override;
  bool sync(const brelin::filesystem::path& p, std::error_code& ec) const override;
  bool sync_filesystem(const brelin::filesystem::path& p, std::error_code& ec) const override;

  struct Model;

 private:
  std::unique_ptr<Model> model_;
  // Held across each change and its record, so that the record keeps the order of the changes;
  // composite calls come back in.
  mutable std::recursive_mutex mutex_;
};

}  // namespace testsupport
