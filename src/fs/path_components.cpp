#include "fs/path_components.h"

#include <algorithm>

namespace brelin::filesystem {

std::vector<std::string>& path_components::own() {
  if (storage_ == nullptr) {
    storage_ = new Storage;
  } else if (storage_->references.load(std::memory_order_acquire) != 1) {
    auto* mine = new Storage;
    mine->items.reserve(size_ + 1);
    mine->items.assign(storage_->items.begin(), storage_->items.begin() + static_cast<difference_type>(size_));
    release();
    storage_ = mine;
  } else if (storage_->items.size() != size_) {
    storage_->items.resize(size_);  // what lay past this list's end was only shared with lists now gone
  }
  return storage_->items;
}

bool path_components::operator==(const path_components& other) const noexcept {
  if (size_ != other.size_) return false;
  return storage_ == other.storage_ || std::equal(begin(), end(), other.begin());
}

bool path_components::operator==(const std::vector<std::string>& other) const noexcept {
  return size_ == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace brelin::filesystem
