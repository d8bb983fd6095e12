/*
 * Walks a tree with a stack of open folders whose top frame holds the current entry. Entering a
 * folder pushes a frame and reads its first entry; a folder that runs out is popped and its parent
 * continues. Errors and the end both drop the stack, which makes the iterator equal to a
 * default-constructed one.
 */
#include "fs/directory_iterator.h"

namespace brelin::filesystem {

recursive_directory_iterator::recursive_directory_iterator(base_filesystem& filesystem, const path& folder,
                                                           std::error_code& ec)
    : filesystem_(&filesystem), ec_(&ec) {
  ec.clear();
  enter(folder);
}

recursive_directory_iterator& recursive_directory_iterator::operator++() {
  if (todo_) advance();
  return *this;
}

void recursive_directory_iterator::enter(const path& folder) {
  auto directory = filesystem_->open_directory(folder, *ec_);
  if (*ec_ || !directory) {
    todo_.reset();
    return;
  }
  entered_ = folder;
  if (!todo_) todo_ = std::make_shared<rdi_todo>();
  // The placeholder name is replaced by the first entry read from the folder.
  todo_->push_back(frame{std::move(directory), directory_entry{filesystem_, folder / "NULL"}});
  advance();
}

void recursive_directory_iterator::advance() {
  if (pendingEnter_) {
    // Cleared first, because enter() calls advance() again, which would otherwise try to enter the
    // placeholder.
    pendingEnter_ = false;
    enter(todo_->back().entry.path);
    return;
  }
  if (advanceTop()) return;
  if (!todo_ || *ec_) return;
  // Several folders can end together: after the last file of a/b/c, the frames of c, b and a may
  // all go.
  while (todo_ && todo_->back().directory->finished()) {
    todo_->pop_back();
    if (todo_->empty()) {
      todo_.reset();
      return;
    }
    if (advanceTop()) return;
    if (*ec_) return;
  }
}

bool recursive_directory_iterator::advanceTop() {
  frame& top = todo_->back();
  std::string name;
  if (!top.directory->advance(*ec_, name)) {
    if (*ec_) todo_.reset();
    return false;
  }
  top.entry.replace_filename(path::fromAbstractPath(name));
  const file_status st = filesystem_->symlink_status(top.entry.path, *ec_);
  if (*ec_) {
    todo_.reset();
    return false;
  }
  if (st.type == file_type::directory) pendingEnter_ = true;
  return true;
}

}  // namespace brelin::filesystem
