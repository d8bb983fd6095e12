/*
 * Stores sources grouped by content in three flat arrays: records_ has one record per source,
 * firsts_ the index of each group's first record, and texts_ the characters that the records point
 * into. Groups stand in ascending order of content, which the binary search in lower_bound needs.
 * append keeps that order only if its caller supplies it, while insert finds the place itself and
 * moves the later groups.
 */
#include "tessel/source_table.h"

#include <algorithm>
#include <stdexcept>

namespace tessel {

source_table::const_iterator source_table::lower_bound(std::string_view content) const {
  const auto at = std::partition_point(firsts_.begin(), firsts_.end(),
                                       [&](std::uint32_t first) { return contentOf(records_[first]) < content; });
  return {this, static_cast<std::size_t>(at - firsts_.begin()), firsts_.size()};
}

source_table::const_iterator source_table::find(std::string_view content) const {
  const const_iterator at = lower_bound(content);
  if (at == end() || contentOf(records_[firsts_[at.at_]]) != content) return end();
  return at;
}

source_table::sources source_table::at(std::string_view content) const {
  const const_iterator found = find(content);
  if (found == end()) throw std::out_of_range("no sources of that content");
  return found->second;
}

void source_table::reserve(std::size_t contents, std::size_t sourceCount, std::size_t bytes) {
  firsts_.reserve(contents);
  records_.reserve(sourceCount);
  texts_.reserve(bytes);
}

// Counts what add will store, so sums of it suit reserve. A 40-character content with an equal
// sha1 and a 50-character url takes 90.
std::size_t source_table::textBytes(std::string_view content, const source_view& source) {
  return content.size() + (source.sha1 == content ? 0 : source.sha1.size()) + source.url.size();
}

source_view source_table::view(std::size_t index) const {
  const record& r = records_[index];
  const std::string_view all = texts();
  // The text of a record is content, sha1, url, without gaps. An sha1 equal to the content is not
  // stored twice: with at 100 and contentSize 40, it is read from 100 and the url begins at 140.
  const std::string_view sha1 =
      r.sha1Size == sameSha1 ? all.substr(r.at, r.contentSize) : all.substr(r.at + r.contentSize, r.sha1Size);
  const std::uint64_t urlAt = r.at + r.contentSize + (r.sha1Size == sameSha1 ? 0 : r.sha1Size);
  return source_view(r.kind, r.compression, sha1, all.substr(urlAt, r.urlSize), r.size);
}

std::pair<std::string_view, source_table::sources> source_table::content(std::size_t index) const {
  const std::uint32_t first = firsts_[index];
  // A group ends where the next begins, the last one at the end of records_. With firsts_ {0, 3}
  // and 5 records, group 1 is records 3 and 4.
  const auto last = index + 1 < firsts_.size() ? firsts_[index + 1] : static_cast<std::uint32_t>(records_.size());
  return {contentOf(records_[first]), sources(this, first, last)};
}

source_table::record source_table::add(std::string_view content, const source_view& source) {
  const bool same = source.sha1 == content;
  record r{source.size,
           texts_.size(),
           static_cast<std::uint32_t>(content.size()),
           same ? sameSha1 : static_cast<std::uint32_t>(source.sha1.size()),
           static_cast<std::uint32_t>(source.url.size()),
           source.kind,
           source.compression};
  texts_.insert(texts_.end(), content.begin(), content.end());
  if (!same) texts_.insert(texts_.end(), source.sha1.begin(), source.sha1.end());
  texts_.insert(texts_.end(), source.url.begin(), source.url.end());
  return r;
}

void source_table::append(std::string_view content, const source_view& source) {
  // Only the last record is compared, so sources of one content must arrive together.
  if (records_.empty() || contentOf(records_.back()) != content) {
    firsts_.push_back(static_cast<std::uint32_t>(records_.size()));
  }
  records_.push_back(add(content, source));
}

void source_table::insert(std::string_view content, const source_view& source) {
  const const_iterator found = lower_bound(content);
  const bool known = found != end() && contentOf(records_[firsts_[found.at_]]) == content;
  std::size_t at = found == end() ? records_.size() : firsts_[found.at_];
  if (known) {
    const std::size_t last = found.at_ + 1 < firsts_.size() ? firsts_[found.at_ + 1] : records_.size();
    for (; at < last; ++at) {
      const record& r = records_[at];
      // Stops at the first record that does not rank before the new source. If the new one does
      // not rank before that record either, they are equal in rank and the new source is dropped
      // before any text is stored.
      if (!cheaper(r.size, r.kind, source.size, source.kind)) break;
    }
    if (at < last && !cheaper(source.size, source.kind, records_[at].size, records_[at].kind)) return;
  }
  const record r = add(content, source);
  records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(at), r);
  // Groups behind the new record start one later. With firsts_ {0, 3}, a source added to group 0
  // gives {0, 4}; a new content between the two gives {0, 4} and then {0, 3, 4}.
  const std::size_t next = known ? found.at_ + 1 : found.at_;
  for (std::size_t i = next; i < firsts_.size(); ++i) ++firsts_[i];
  if (!known) firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(found.at_), static_cast<std::uint32_t>(at));
}

}  // namespace tessel
