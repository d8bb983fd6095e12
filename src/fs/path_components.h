// The components of a path: a sequence of texts whose copies share one storage, so that
// copying a path, or taking its parent, costs the same however deep it is. An ancestor is a
// prefix of its descendant's components, not a copy of them: the folders of a release, each
// a prefix of the files below it, take room in proportion to the release, not to the square
// of its depth. A change first makes the storage the path's own (copy on write). The
// storage is shared across threads safely; one path object, as any value, belongs to one
// thread at a time while it changes. A reference that a non-const accessor gives lasts until
// the path is next copied or changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace brelin::filesystem {

class path_components {
 public:
  using value_type = std::string;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::string&;
  using const_reference = const std::string&;
  using iterator = std::string*;
  using const_iterator = const std::string*;

  path_components() = default;
  template <typename It>
  path_components(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }
  path_components(std::initializer_list<std::string> items) : path_components(items.begin(), items.end()) {}
  path_components(const path_components& other) noexcept : storage_(other.storage_), size_(other.size_) { share(); }
  path_components(path_components&& other) noexcept : storage_(other.storage_), size_(other.size_) {
    other.storage_ = nullptr;
    other.size_ = 0;
  }
  path_components& operator=(const path_components& other) noexcept {
    path_components copy(other);
    swap(copy);
    return *this;
  }
  path_components& operator=(path_components&& other) noexcept {
    path_components moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~path_components() { release(); }

  // The first `count` components, sharing this one's storage.
  path_components prefix(size_type count) const noexcept {
    path_components out(*this);
    out.size_ = count < size_ ? count : size_;
    return out;
  }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  const std::string& operator[](size_type i) const noexcept { return data()[i]; }
  const std::string& front() const noexcept { return data()[0]; }
  const std::string& back() const noexcept { return data()[size_ - 1]; }

  iterator begin() { return own().data(); }
  iterator end() { return own().data() + size_; }
  std::string& operator[](size_type i) { return own()[i]; }
  std::string& front() { return own().front(); }
  std::string& back() { return own()[size_ - 1]; }

  template <typename... Args>
  std::string& emplace_back(Args&&... args) {
    std::string& added = own().emplace_back(std::forward<Args>(args)...);
    ++size_;
    return added;
  }
  void push_back(std::string text) { emplace_back(std::move(text)); }
  // Costs nothing: the storage is kept, and shared on.
  void pop_back() noexcept { --size_; }
  void resize(size_type count) {
    if (count <= size_) {
      size_ = count;
      return;
    }
    own().resize(count);
    size_ = count;
  }
  void reserve(size_type count) { own().reserve(count); }
  void clear() noexcept {
    release();
    storage_ = nullptr;
    size_ = 0;
  }

  // The range [first, last) may be of this list or of a list sharing its storage.
  template <typename It>
  iterator insert(const_iterator position, It first, It last) {
    const auto at = static_cast<difference_type>(position - data());
    const std::vector<std::string> added(first, last);
    std::vector<std::string>& items = own();
    items.insert(items.begin() + at, added.begin(), added.end());
    size_ = items.size();
    return items.data() + at;
  }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<difference_type>(first - data());
    const auto to = static_cast<difference_type>(last - data());
    std::vector<std::string>& items = own();
    items.erase(items.begin() + from, items.begin() + to);
    size_ = items.size();
    return items.data() + from;
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }

  void swap(path_components& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(size_, other.size_);
  }

  bool operator==(const path_components& other) const noexcept;
  bool operator==(const std::vector<std::string>& other) const noexcept;

 private:
  struct Storage {
    std::atomic<std::size_t> references{1};
    std::vector<std::string> items;
  };

  const std::string* data() const noexcept { return storage_ != nullptr ? storage_->items.data() : nullptr; }
  void share() const noexcept {
    if (storage_ != nullptr) storage_->references.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (storage_ != nullptr && storage_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete storage_;
  }
  // The storage, made this list's own and holding exactly its components.
  std::vector<std::string>& own();

  Storage* storage_ = nullptr;
  size_type size_ = 0;
};

}  // namespace brelin::filesystem
