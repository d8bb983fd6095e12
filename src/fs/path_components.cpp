/*
 * Manages the storage that path_components lists share: own gives a list a storage nobody else
 * refers to, and destroy frees one whose last reference is gone. A list may be shorter than its
 * storage's count, since prefixes share it, so own works by size_ and not by count.
 */
#include "fs/path_components.h"

#include <algorithm>

namespace brelin::filesystem {

void path_components::destroy(Storage* storage) noexcept {
  std::string* items = storage->items();
  for (size_type i = 0; i < storage->count; ++i) items[i].~basic_string();
  storage->~Storage();
  ::operator delete(static_cast<void*>(storage));
}

std::string* path_components::own(size_type capacity) {
  if (storage_ == nullptr && capacity == 0) return nullptr;
  // The acquire pairs with the decrement in release: lists that let go have finished reading
  // before the texts change.
  const bool unique = storage_ != nullptr && storage_->references.load(std::memory_order_acquire) == 1;
  if (unique && storage_->capacity >= capacity) {
    // What lay past this list's end was shared only with lists now gone.
    std::string* items = storage_->items();
    for (size_type i = size_; i < storage_->count; ++i) items[i].~basic_string();
    storage_->count = size_;
    return items;
  }
  const size_type room = std::max(capacity, size_);
  void* raw = ::operator new(sizeof(Storage) + room * sizeof(std::string));
  auto* mine = ::new (raw) Storage;
  mine->capacity = room;
  std::string* items = mine->items();
  std::string* from = storage_ != nullptr ? storage_->items() : nullptr;
  try {
    for (size_type i = 0; i < size_; ++i) {
      // A storage of this list alone gives its texts up; a shared one is copied.
      if (unique) {
        ::new (static_cast<void*>(items + i)) std::string(std::move(from[i]));
      } else {
        ::new (static_cast<void*>(items + i)) std::string(from[i]);
      }
      // Counted one by one, so that destroy in the handler frees just the texts already made.
      mine->count = i + 1;
    }
  } catch (...) {
    destroy(mine);
    throw;
  }
  // Only now, because `from` pointed into the old storage.
  release();
  storage_ = mine;
  return items;
}

bool path_components::operator==(const path_components& other) const noexcept {
  if (size_ != other.size_) return false;
  return storage_ == other.storage_ || std::equal(begin(), end(), other.begin());
}

bool path_components::operator==(const std::vector<std::string>& other) const noexcept {
  return size_ == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace brelin::filesystem
