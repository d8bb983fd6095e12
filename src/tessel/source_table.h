// The ways a release offers to obtain each of its contents, by content SHA-1: one flat table,
// sorted by that SHA-1 and then cheapest first, whose texts (SHA-1s and URLs) share one buffer,
// so that a release of many files costs a small record per source rather than several
// allocations. A plain value: filled, then read; what it hands out are views into it, valid
// while it lives unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/manifests.h"

namespace tessel {

// A source with texts of its own, to add to a table.
struct source_entry {
  static constexpr std::int32_t download = 2;

  std::int32_t kind = download;
  CompressionType compression = CompressionType::Raw;
  std::string sha1;  // of the bytes as downloaded
  std::string url;
  std::uint64_t size = 0;
};

// A source as a table holds it.
struct source_view {
  source_view() = default;
  source_view(std::int32_t k, CompressionType c, std::string_view s, std::string_view u, std::uint64_t n)
      : kind(k), compression(c), sha1(s), url(u), size(n) {}
  // A view into `e`, where one is asked for.
  source_view(const source_entry& e) : source_view(e.kind, e.compression, e.sha1, e.url, e.size) {}

  std::int32_t kind = source_entry::download;
  CompressionType compression = CompressionType::Raw;
  std::string_view sha1;  // of the bytes as downloaded
  std::string_view url;
  std::uint64_t size = 0;
};

// The order of one content's sources: the smaller size first, then the smaller kind. Two
// sources neither of which is cheaper than the other count as the same; the first one kept.
inline bool cheaper(std::uint64_t size, std::int32_t kind, std::uint64_t thanSize, std::int32_t thanKind) {
  if (size != thanSize) return size < thanSize;
  return kind < thanKind;
}
inline bool cheaper(const source_view& a, const source_view& b) { return cheaper(a.size, a.kind, b.size, b.kind); }
inline bool asCheap(const source_view& a, const source_view& b) { return !cheaper(a, b) && !cheaper(b, a); }

class source_table {
 public:
  // The sources of one content, cheapest first: the smaller size, then the smaller kind.
  class sources;

 private:
  // What the iterators below are at: a record, and a content's records.
  source_view view(std::size_t record) const;
  std::pair<std::string_view, sources> content(std::size_t index) const;

 public:
  // An iterator over records that holds the element it is at, made when it moves there, so
  // that what * and -> give lives as long as the iterator.
  template <typename T, T (source_table::*Make)(std::size_t) const>
  class record_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    record_iterator() = default;
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }
    record_iterator& operator++() {
      move(at_ + 1);
      return *this;
    }
    record_iterator operator++(int) {
      record_iterator was = *this;
      move(at_ + 1);
      return was;
    }
    bool operator==(const record_iterator& other) const { return at_ == other.at_; }

   private:
    friend class source_table;
    friend class sources;
    record_iterator(const source_table* table, std::size_t at, std::size_t end) : table_(table), end_(end) { move(at); }
    void move(std::size_t at) {
      at_ = at;
      if (at_ < end_) value_ = (table_->*Make)(at_);
    }
    const source_table* table_ = nullptr;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    T value_{};
  };

  class sources {
   public:
    using iterator = record_iterator<source_view, &source_table::view>;
    sources() = default;
    iterator begin() const { return {table_, first_, last_}; }
    iterator end() const { return {table_, last_, last_}; }
    std::size_t size() const { return last_ - first_; }
    bool empty() const { return first_ == last_; }

   private:
    friend class source_table;
    sources(const source_table* table, std::uint32_t first, std::uint32_t last)
        : table_(table), first_(first), last_(last) {}
    const source_table* table_ = nullptr;
    std::uint32_t first_ = 0;
    std::uint32_t last_ = 0;
  };

  // Over the contents, in the order of their SHA-1 texts: (SHA-1, its sources).
  using const_iterator = record_iterator<std::pair<std::string_view, sources>, &source_table::content>;

  // The number of contents.
  std::size_t size() const { return firsts_.size(); }
  bool empty() const { return firsts_.empty(); }
  const_iterator begin() const { return {this, 0, firsts_.size()}; }
  const_iterator end() const { return {this, firsts_.size(), firsts_.size()}; }
  // The content of that SHA-1, or end().
  const_iterator find(std::string_view content) const;
  // The first content whose SHA-1 is not before `content`.
  const_iterator lower_bound(std::string_view content) const;
  // The sources of that content; throws std::out_of_range when there are none, as a map does.
  sources at(std::string_view content) const;

  // Room for that many contents, sources and bytes of their texts.
  void reserve(std::size_t contents, std::size_t sourceCount, std::size_t textBytes);
  // The bytes of text a source takes in the table.
  static std::size_t textBytes(std::string_view content, const source_view& source);
  // Adds a source, in the table's order: REQUIRES that it comes after every source the table
  // has (a later content, or the same one and a source that is not cheaper), and that it is
  // not as cheap as the one before it of the same content.
  void append(std::string_view content, const source_view& source);
  // Adds a source where it belongs, unless the content has one of the same size and kind
  // already. Moves every record after it: for a few sources, such as a test builds.
  void insert(std::string_view content, const source_view& source);

 private:
  struct record {
    std::uint64_t size;
    std::uint64_t at;  // into texts_: the content's SHA-1, the download's, the URL
    std::uint32_t contentSize;
    std::uint32_t sha1Size;  // sameSha1: the download's SHA-1 is the content's, not repeated
    std::uint32_t urlSize;
    std::int32_t kind;
    CompressionType compression;
  };
  static constexpr std::uint32_t sameSha1 = ~std::uint32_t{0};

  std::string_view texts() const { return {texts_.data(), texts_.size()}; }
  std::string_view contentOf(const record& r) const { return texts().substr(r.at, r.contentSize); }
  record add(std::string_view content, const source_view& source);

  std::vector<record> records_;        // by content, then cheapest first
  std::vector<std::uint32_t> firsts_;  // per content: its first record
  // A vector rather than a string: moving it keeps every byte where it is, even the few of a
  // small table, so that views into a table stay valid when it moves.
  std::vector<char> texts_;
};

}  // namespace tessel
