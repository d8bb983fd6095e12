// A depth-first, pre-order walk of a folder tree through base_filesystem. A folder is
// yielded before its content; links to folders are yielded, never entered. Every error of
// the walk goes to the error code given to the constructor and ends the walk.
// An iterator and its copies (which share one stack) belong to one thread.
#pragma once

#include <deque>
#include <memory>
#include <system_error>

#include "fs/filesystem.h"

namespace brelin::filesystem {

struct directory_entry {
  const base_filesystem* filesystem = nullptr;
  brelin::filesystem::path path;

  void replace_filename(const brelin::filesystem::path& name) { path = path.parent_path() / name; }
};

class recursive_directory_iterator {
 public:
  recursive_directory_iterator() = default;  // the end
  recursive_directory_iterator(base_filesystem& filesystem, const path& folder, std::error_code& ec);

  recursive_directory_iterator& operator++();
  const directory_entry& operator*() const { return todo_->back().entry; }
  const directory_entry* operator->() const { return &todo_->back().entry; }

  bool operator==(const recursive_directory_iterator& other) const { return todo_ == other.todo_; }

 private:
  struct frame {
    std::unique_ptr<base_directory> directory;
    directory_entry entry;
  };
  using rdi_todo = std::deque<frame>;

  void enter(const path& folder);
  void advance();
  bool advanceTop();

  base_filesystem* filesystem_ = nullptr;
  std::error_code* ec_ = nullptr;
  std::shared_ptr<rdi_todo> todo_;
  path entered_;
  bool pendingEnter_ = false;
};

}  // namespace brelin::filesystem
