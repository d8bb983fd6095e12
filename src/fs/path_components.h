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
#include <new>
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

  iterator begin() { return own(size_); }
  iterator end() { return own(size_) + size_; }
  std::string& operator[](size_type i) { return own(size_)[i]; }
  std::string& front() { return own(size_)[0]; }
  std::string& back() { return own(size_)[size_ - 1]; }

  template <typename... Args>
  std::string& emplace_back(Args&&... args) {
    std::string added(std::forward<Args>(args)...);  // before the storage may move
    // Room doubles as texts are added one by one; a copy gets exactly what it needs.
    const bool room = storage_ != nullptr && storage_->capacity > size_;
    std::string* items = own(room || size_ == 0 ? size_ + 1 : 2 * size_);
    ::new (static_cast<void*>(items + size_)) std::string(std::move(added));
    storage_->count = ++size_;
    return items[size_ - 1];
  }
  void push_back(std::string text) { emplace_back(std::move(text)); }
  // Costs nothing: the storage is kept, and shared on.
  void pop_back() noexcept { --size_; }
  void resize(size_type count) {
    while (size_ < count) emplace_back();
    if (count < size_) size_ = count;
  }
  void reserve(size_type count) { own(count); }
  void clear() noexcept {
    release();
    storage_ = nullptr;
    size_ = 0;
  }

  // The range [first, last) may be of this list or of a list sharing its storage.
  template <typename It>
  iterator insert(const_iterator position, It first, It last) {
    const auto at = static_cast<size_type>(position - data());
    std::vector<std::string> added(first, last);
    path_components out;
    out.reserve(size_ + added.size());
    for (size_type i = 0; i < at; ++i) out.emplace_back((*this)[i]);
    for (std::string& text : added) out.emplace_back(std::move(text));
    for (size_type i = at; i < size_; ++i) out.emplace_back((*this)[i]);
    swap(out);
    return own(size_) + at;
  }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<size_type>(first - data());
    const auto to = static_cast<size_type>(last - data());
    path_components out;
    out.reserve(size_ - (to - from));
    for (size_type i = 0; i < size_; ++i) {
      if (i < from || i >= to) out.emplace_back((*this)[i]);
    }
    swap(out);
    return own(size_) + from;
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }

  void swap(path_components& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(size_, other.size_);
  }

  bool operator==(const path_components& other) const noexcept;
  bool operator==(const std::vector<std::string>& other) const noexcept;

 private:
  // One allocation: this header, then `capacity` places for texts, the first `count` made.
  struct Storage {
    std::atomic<std::size_t> references{1};
    size_type count = 0;
    size_type capacity = 0;
    std::string* items() noexcept { return reinterpret_cast<std::string*>(this + 1); }
  };

  const std::string* data() const noexcept { return storage_ != nullptr ? storage_->items() : nullptr; }
  void share() const noexcept {
    if (storage_ != nullptr) storage_->references.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (storage_ != nullptr && storage_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(storage_);
  }
  static void destroy(Storage* storage) noexcept;
  // The storage, made this list's own, holding exactly its components, with room for at
  // least `capacity` of them (exactly that many when it is made anew).
  std::string* own(size_type capacity);

  Storage* storage_ = nullptr;
  size_type size_ = 0;
};

}  // namespace brelin::filesystem
