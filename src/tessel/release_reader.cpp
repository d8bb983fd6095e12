// The mapping of reflection/json_reader.cpp for the manifest's types, applied to what the
// stream reads. Two of its rules need the order in which the mapping visits members (sorted
// by key at every level): a field named twice is reported only while its collection of
// errors is still empty, and an entry's errors count for every entry after it. Each entry is
// therefore read into a small tree and mapped in key order at its end, its "named twice"
// errors kept aside until the entries are put in key order; what stays per entry is a few
// views into the text.
#include "tessel/release_reader.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "reflection/json_stream.h"
#include "tessel/release_builder.h"
#include "util/strings.h"

namespace tessel {
namespace {

using reflection::json::JsonStream;
using reflection::json::MemberReader;
using reflection::json::StreamValue;
using PC = reflection::json::ParseContext;
using Errors = PC::Errors;

// Turns a manifest's text into a release, or into errors filed under a path such as
// "ProductManifest.json.files[a].type". The stream calls down from rootMember through fileEntry,
// entryField and download to downloadField, which append to shared vectors that the levels above
// refer to by first index and count. When an entry closes, mapEntry checks it and keeps its errors
// or its downloads. Once the whole text is read, the entries are sorted and checked for repeated
// keys, mapRoot gathers the errors, and the builder is fed only if there are none.
constexpr std::string_view rootName = "ProductManifest.json";

// The fields of the three structures, with their registered names.
enum Field : std::uint8_t { Unknown, NoName, Files, Downloads, Target, Executable, Type, Sha1, Size, Url };
// Indexed by Field, so the two lists must keep the same order. Unknown and NoName have empty names
// and are not looked up by name.
constexpr const char* fieldName[] = {"",           "",     "files", "downloads", "target",
                                     "executable", "type", "sha1",  "size",      "url"};

// The registry's index ignores letter case the way util::CaseInsensitiveLess does.
bool named(std::string_view key, Field f) {
  const std::string_view name = fieldName[f];
  if (key == name) return true;
  const util::CaseInsensitiveLess less;
  // Two keys of equal length where neither sorts before the other differ at most in letter case,
  // so "Files" is accepted for "files".
  return key.size() == name.size() && !less(key, name) && !less(name, key);
}

// The caller lists the fields its level allows, so "sha1" is a field of a download but Unknown in
// an entry. An empty key is NoName at every level and gets an error of its own.
Field fieldOf(std::string_view key, std::initializer_list<Field> fields) {
  if (key.empty()) return NoName;
  for (const Field f : fields) {
    if (named(key, f)) return f;
  }
  return Unknown;
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

std::string keyed(std::string_view at, std::string_view key) {
  std::string out(at);
  out += '[';
  out += key;
  out += ']';
  return out;
}

std::string member(std::string_view at, std::string_view key) {
  std::string out(at);
  out += '.';
  out += key;
  return out;
}

bool isNumber(const StreamValue& v) {
  return v.kind == StreamValue::Int || v.kind == StreamValue::UInt || v.kind == StreamValue::Real;
}

// An unsigned 64-bit field, as FromJson reads one.
void readSize(const StreamValue& v, std::uint64_t& out, const std::string& at, Errors& errors) {
  // A whole negative number, written as an integer or as a real like -2.0, is out of range. Other
  // negatives such as -0.5 pass this test and are turned down by the range check below, with the
  // same error. On any error `out` keeps its old value.
  const bool integralNegative = (v.kind == StreamValue::Int && v.integer < 0) ||
                                (v.kind == StreamValue::Real && v.real < 0 && std::trunc(v.real) == v.real);
  if (integralNegative) {
    errors.emplace(at, PC::VALUE_OUT_OF_RANGE);
    return;
  }
  if (!isNumber(v)) {
    errors.emplace(at, PC::EXPECTED_UINT_VALUE);
    return;
  }
  switch (v.kind) {
    case StreamValue::Int: out = static_cast<std::uint64_t>(v.integer); return;
    case StreamValue::UInt: out = v.uinteger; return;
    default:
      // The upper bound is 2 to the power 64, the first value that does not fit. The test is
      // written as a negation so that a NaN fails it too; converting such values to an integer
      // would be undefined. Within range the fraction is dropped, so 3.7 gives 3.
      if (!(v.real >= 0.0 && v.real < 18446744073709551616.0)) {
        errors.emplace(at, PC::VALUE_OUT_OF_RANGE);
        return;
      }
      out = static_cast<std::uint64_t>(std::trunc(v.real));
  }
}

// The items' indexes in the byte order of their keys, in `order` (kept from call to call, so
// that the many small objects of a manifest cost no allocation).
template <typename T>
const std::vector<std::uint32_t>& keyOrder(const T* items, std::size_t count, std::vector<std::uint32_t>& order) {
  // The result is `order` itself, so a loop over it must not call this again with the same vector.
  // For the keys type, downloads, target it holds 1, 2, 0. Capitals come first in byte order:
  // "Files" before "files".
  order.resize(count);
  std::iota(order.begin(), order.end(), 0u);
  auto before = [items](std::uint32_t a, std::uint32_t b) { return items[a].key < items[b].key; };
  if (count <= 8) {
    for (std::size_t i = 1; i < count; ++i) {
      for (std::size_t j = i; j > 0 && before(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
    }
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  return order;
}

class ReleaseReader {
 public:
  ReleaseReader(std::string_view text, const ReleaseLimits& limits) : stream_(text), limits_(limits) {}

  // Serves one call per object, since the members, maps and entry count gathered here are not
  // reset. Whenever errors are left, the release returned is an empty one.
  release read(Errors& errors) {
    errors.clear();
    StreamValue root;
    if (!stream_.root(root, &rootReader_)) {
      // The root read also fails when fileEntry stops it at the entry limit; tooMany_ tells that
      // case from an error of the stream's own.
      errors.emplace(
          std::string(rootName),
          tooMany_ ? "The release has more than " + std::to_string(limits_.maxEntries) + " entries" : stream_.error());
      return {};
    }
    if (root.kind != StreamValue::Object) {
      errors.emplace(std::string(rootName), PC::EXPECTED_OBJECT);
      return {};
    }
    // Keys are checked for duplicates here, once the entries are in order.
    for (const FilesMap& map : maps_) {
      Entry* first = entries_.data() + map.first;
      Entry* last = first + map.count;
      auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
      // Sorting moves whole entries. Their errors and downloads are held as indexes into other
      // vectors, so they stay right, and nothing else refers to an entry by its position.
      if (!std::is_sorted(first, last, byKey)) std::sort(first, last, byKey);
      // After sorting, equal keys are neighbours, so one pass finds them. This comes before
      // mapRoot, so a repeated key is reported alone, without the errors of the mapping.
      const auto same = std::adjacent_find(first, last, [](const Entry& a, const Entry& b) { return a.key == b.key; });
      if (same != last) {
        stream_.duplicateKey(same->key);
        errors.emplace(std::string(rootName), stream_.error());
        return {};
      }
    }
    mapRoot(errors);
    if (!errors.empty()) return {};
    ReleaseBuilder builder(entries_.size(), downloads_.size());
    // At most one map gets this far: two members such as "Files" and "files" either have errors or
    // are both counted by mapRoot, which then reports the field as named twice.
    for (const FilesMap& map : maps_) {
      for (std::size_t i = map.first; i < map.first + map.count; ++i) {
        const Entry& e = entries_[i];
        // The view points into downloads_, which must not grow or be released while entries are
        // being added.
        EntryView view{e.type, e.executable, std::nullopt, downloads_.data() + e.firstDownload, e.downloadCount};
        if (e.hasTarget) view.target = e.target;
        builder.add(e.key, view);
      }
    }
    // The builder keeps views into the text, not into what was read of it: that goes before
    // the release's maps are filled (swapped with new ones, not emptied, so that their room
    // goes too).
    std::vector<Entry>().swap(entries_);
    std::vector<DownloadView>().swap(downloads_);
    std::vector<EntryErrors>().swap(entryErrors_);
    return builder.finish();
  }

 private:
  // What stays of an entry of the files map.
  struct Entry {
    std::string_view key;
    std::string_view target;
    // The entry's downloads are the downloadCount items of downloads_ from this index on, in key
    // order. Both stay 0 for an entry with errors or without downloads.
    std::uint32_t firstDownload = 0;
    std::uint32_t downloadCount = 0;
    std::int32_t errors = -1;  // into entryErrors_
    SourceType type = SourceType::File;
    bool executable = false;
    bool hasTarget = false;
    bool isObject = true;
  };
  // An entry's errors: those it always has, and those it has only when no entry before it
  // (in key order) had any, the mapping reporting a field named twice only then.
  struct EntryErrors {
    Errors always;
    Errors whenFirst;
  };
  // A range of entries_. If a first files member has three entries and a second has two, the
  // ranges are {0, 3} and {3, 2}.
  struct FilesMap {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  struct RootMember {
    std::string_view key;
    Field field = Unknown;
    StreamValue::Kind kind = StreamValue::Null;
    std::int32_t map = -1;  // into maps_
  };
  // One entry while it is read.
  struct FieldRead {
    std::string_view key;
    Field field = Unknown;
    StreamValue value;
    std::uint32_t map = 0;  // into maps read for "downloads"
  };
  // A range of downloadItems_, good only until the next entry is read.
  struct DownloadsRead {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  struct DownloadRead {
    std::string_view key;  // the download's name
    StreamValue::Kind kind = StreamValue::Null;
    // Start of this download's range in downloadFields_.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  struct DownloadFieldRead {
    std::string_view key;
    Field field = Unknown;
    StreamValue value;
  };

  // Lets the stream call one method of ReleaseReader for each member of an object, so each level
  // of the manifest needs only its own instance. `checks` tells the stream whether to look for
  // repeated keys at that level.
  template <bool (ReleaseReader::*Member)(JsonStream&, std::string_view, int), bool checks = true>
  struct Reader : MemberReader {
    explicit Reader(ReleaseReader& r) : reader(r) {}
    bool member(JsonStream& stream, std::string_view key, int depth) override {
      return (reader.*Member)(stream, key, depth);
    }
    bool streamChecksDuplicates() const override { return checks; }
    ReleaseReader& reader;
  };

  bool rootMember(JsonStream& stream, std::string_view key, int depth) {
    RootMember m{key, fieldOf(key, {Files})};
    StreamValue v;
    if (m.field == Files) {
      // Set before the value is read, because mapEntry runs during that read and needs this key
      // for its error paths.
      currentFiles_ = key;
      maps_.push_back(FilesMap{entries_.size(), 0});
      m.map = static_cast<std::int32_t>(maps_.size() - 1);
      if (!stream.value(depth, v, &filesReader_)) return false;
      // Entries are appended while the value is read, so the growth of entries_ is the count. A
      // value that is not an object leaves it at 0, and mapRoot reports its kind.
      maps_.back().count = entries_.size() - maps_.back().first;
    } else if (!stream.value(depth, v, nullptr)) {
      return false;
    }
    m.kind = v.kind;
    rootMembers_.push_back(m);
    return true;
  }

  bool fileEntry(JsonStream& stream, std::string_view key, int depth) {
    // Counted before the entry is read, and across all files members together: with a limit of 2,
    // the third entry stops the reading. Returning false ends the whole read.
    if (++entryCount_ > limits_.maxEntries) {
      tooMany_ = true;
      return false;
    }
    // These four hold one entry at a time. Clearing them keeps their room for the next entry, and
    // the indexes taken below start again from 0.
    fields_.clear();
    downloadsRead_.clear();
    downloadItems_.clear();
    downloadFields_.clear();
    StreamValue v;
    if (!stream.value(depth, v, &entryReader_)) return false;
    Entry& e = entries_.emplace_back();
    e.key = key;
    e.isObject = v.kind == StreamValue::Object;
    // Must run before the next entry clears the buffers. An entry that is not an object has no
    // fields to map and is reported by mapFiles.
    if (e.isObject) mapEntry(e);
    return true;
  }

  bool entryField(JsonStream& stream, std::string_view key, int depth) {
    FieldRead& f = fields_.emplace_back();
    f.key = key;
    f.field = fieldOf(key, {Downloads, Target, Executable, Type});
    if (f.field != Downloads) return stream.value(depth, f.value, nullptr);
    const auto index = static_cast<std::uint32_t>(fields_.size() - 1);
    // One entry can hold both "downloads" and "Downloads", so each such member gets its own range,
    // found again through FieldRead::map.
    downloadsRead_.push_back(DownloadsRead{static_cast<std::uint32_t>(downloadItems_.size()), 0});
    StreamValue v;
    if (!stream.value(depth, v, &downloadsReader_)) return false;
    downloadsRead_.back().count = static_cast<std::uint32_t>(downloadItems_.size()) - downloadsRead_.back().first;
    fields_[index].value = v;
    fields_[index].map = static_cast<std::uint32_t>(downloadsRead_.size() - 1);
    return true;
  }

  bool download(JsonStream& stream, std::string_view key, int depth) {
    // Taken before the value is read, since the fields are appended during it. Two downloads of
    // three fields each get the ranges {0, 3} and {3, 3}.
    const auto first = static_cast<std::uint32_t>(downloadFields_.size());
    StreamValue v;
    if (!stream.value(depth, v, &downloadReader_)) return false;
    downloadItems_.push_back(
        DownloadRead{key, v.kind, first, static_cast<std::uint32_t>(downloadFields_.size()) - first});
    return true;
  }

  bool downloadField(JsonStream& stream, std::string_view key, int depth) {
    DownloadFieldRead& f = downloadFields_.emplace_back();
    f.key = key;
    f.field = fieldOf(key, {Sha1, Size, Url});
    // The value is kept whatever its kind; mapDownloads checks it later, in key order.
    return stream.value(depth, f.value, nullptr);
  }

  // The entry just read, as SourceEntry is read into the files map: its errors, and what the
  // release takes from it.
  void mapEntry(Entry& e) {
    std::string at;
    // The path is built on first use and then shared, so an entry that needs none builds no
    // string. Key "a" under "files" gives "ProductManifest.json.files[a]".
    auto here = [&]() -> const std::string& {
      if (at.empty()) at = keyed(member(rootName, currentFiles_), e.key);
      return at;
    };
    Errors always;
    Errors whenFirst;
    int counts[10] = {};
    const DownloadsRead* chosen = nullptr;
    for (const std::uint32_t i : keyOrder(fields_.data(), fields_.size(), fieldOrder_)) {
      const FieldRead& f = fields_[i];
      if (f.field == NoName) {
        always.emplace(here() + ".", PC::EXPECTED_STRING_KEY);
        continue;
      }
      if (f.field == Unknown) {
        always.emplace(member(here(), f.key), PC::UNKNOWN_KEY);
        continue;
      }
      switch (f.field) {
        case Downloads:
          if (f.value.kind != StreamValue::Object) {
            always.emplace(member(here(), f.key), PC::EXPECTED_OBJECT);
          } else {
            // A separate collection, because mapDownloads reports repeated fields only while the
            // one it is given is empty. An error in an earlier field of this entry must not
            // silence that.
            Errors staged;
            mapDownloads(downloadsRead_[f.map], member(here(), f.key), staged);
            always.insert(staged.begin(), staged.end());
            chosen = &downloadsRead_[f.map];
          }
          break;
        case Target:
          if (f.value.kind == StreamValue::Null) {
            e.hasTarget = false;
          } else if (f.value.kind == StreamValue::String) {
            e.hasTarget = true;
            e.target = f.value.text;
          } else {
            always.emplace(member(here(), f.key), PC::EXPECTED_STRING_VALUE);
          }
          break;
        case Executable:
          if (f.value.kind == StreamValue::Bool) {
            e.executable = f.value.boolean;
          } else {
            always.emplace(member(here(), f.key), PC::EXPECTED_BOOL_VALUE);
          }
          break;
        default:  // Type
          if (f.value.kind != StreamValue::String) {
            always.emplace(member(here(), f.key), PC::EXPECTED_ENUM_VALUE);
          } else if (!reflection::fromString(f.value.text, e.type)) {
            always.emplace(member(here(), f.key), PC::INVALID_ENUM_VALUE);
          }
      }
      // Counting stops at the entry's first error. With the keys "Executable", "Foo" and
      // "executable", in that order, the unknown "Foo" comes between the other two, so the count
      // stays at 1 and nothing is reported as named twice.
      if (always.empty()) ++counts[f.field];
    }
    for (const Field f : {Downloads, Target, Executable, Type}) {
      // The path uses the registered name, not either of the spellings in the text. Whether this
      // error is reported is decided in mapFiles, when the entries before this one are known.
      if (counts[f] > 1) whenFirst.emplace(member(here(), fieldName[f]), PC::MULTIPLE_VALUES);
    }
    // Nothing more is kept of such an entry. Its errors, or those of an earlier entry that
    // suppress them, prevent a release from being built.
    if (!always.empty() || !whenFirst.empty()) {
      e.errors = static_cast<std::int32_t>(entryErrors_.size());
      entryErrors_.push_back(EntryErrors{std::move(always), std::move(whenFirst)});
      return;
    }
    if (chosen == nullptr) return;
    e.firstDownload = static_cast<std::uint32_t>(downloads_.size());
    e.downloadCount = chosen->count;
    // itemOrder_ can be used again here because mapDownloads has finished with it.
    for (const std::uint32_t i : keyOrder(downloadItems_.data() + chosen->first, chosen->count, itemOrder_)) {
      const DownloadRead& item = downloadItems_[chosen->first + i];
      DownloadView& d = downloads_.emplace_back();
      d.name = item.key;
      // Reading order will do here, as a field named twice has already ended in an error. The
      // kinds were checked too, so `text` is that of a string and readSize adds nothing to `none`.
      for (std::uint32_t k = item.first; k < item.first + item.count; ++k) {
        const DownloadFieldRead& f = downloadFields_[k];
        std::uint64_t size = 0;
        Errors none;
        switch (f.field) {
          case Sha1: d.sha1 = f.value.text; break;
          case Url: d.url = f.value.text; break;
          case Size:
            readSize(f.value, size, {}, none);
            d.size = size;
            break;
          default: break;
        }
      }
    }
  }

  // A downloads map, as the map of Downloadable is read: into its own collection.
  void mapDownloads(const DownloadsRead& map, const std::string& at, Errors& staged) {
    const DownloadRead* items = downloadItems_.data() + map.first;
    for (const std::uint32_t i : keyOrder(items, map.count, itemOrder_)) {
      const DownloadRead& item = items[i];
      const std::string here = keyed(at, item.key);
      if (item.kind != StreamValue::Object) {
        staged.emplace(here, PC::EXPECTED_OBJECT);
        continue;
      }
      int counts[10] = {};
      const DownloadFieldRead* fields = downloadFields_.data() + item.first;
      for (const std::uint32_t k : keyOrder(fields, item.count, downloadFieldOrder_)) {
        const DownloadFieldRead& f = fields[k];
        if (f.field == NoName) {
          staged.emplace(here + ".", PC::EXPECTED_STRING_KEY);
          continue;
        }
        if (f.field == Unknown) {
          staged.emplace(member(here, f.key), PC::UNKNOWN_KEY);
          continue;
        }
        if (f.field == Size) {
          // Only the check matters at this point; mapEntry reads the number again once the entry
          // is known to have no errors.
          std::uint64_t ignored = 0;
          readSize(f.value, ignored, member(here, f.key), staged);
        } else if (f.value.kind != StreamValue::String) {
          staged.emplace(member(here, f.key), PC::EXPECTED_STRING_VALUE);
        }
        // `staged` covers the whole map, so after an error in one download, repeated fields in
        // later ones go unreported.
        if (staged.empty()) ++counts[f.field];
      }
      for (const Field f : {Sha1, Size, Url}) {
        // The counts are complete by now, so a download that repeats both "sha1" and "url" gets
        // both errors.
        if (counts[f] > 1) staged.emplace(member(here, fieldName[f]), PC::MULTIPLE_VALUES);
      }
    }
  }

  // The files map read under the root member `key`, in key order.
  void mapFiles(const FilesMap& map, const std::string& at, Errors& staged) {
    // Stays true until an entry has had an error. If entries a and b each name a field twice and
    // have no other error, a reports it and b does not. It starts afresh for each files member.
    bool first = true;
    for (std::size_t i = map.first; i < map.first + map.count; ++i) {
      const Entry& e = entries_[i];
      Errors errors;
      if (!e.isObject) {
        errors.emplace(keyed(at, e.key), PC::EXPECTED_OBJECT);
      } else if (e.errors >= 0) {
        const EntryErrors& found = entryErrors_[static_cast<std::size_t>(e.errors)];
        // Copied, so that the whenFirst errors can be added without changing what is stored.
        errors = found.always;
        if (first) errors.insert(found.whenFirst.begin(), found.whenFirst.end());
      }
      if (errors.empty()) continue;
      staged.insert(errors.begin(), errors.end());
      first = false;
    }
  }

  // Runs after the entries are sorted, since mapFiles relies on their order. A manifest without a
  // files member gives no error here.
  void mapRoot(Errors& errors) {
    int files = 0;
    std::vector<std::uint32_t> order;
    for (const std::uint32_t i : keyOrder(rootMembers_.data(), rootMembers_.size(), order)) {
      const RootMember& m = rootMembers_[i];
      if (m.field == NoName) {
        errors.emplace(join(rootName, "."), PC::EXPECTED_STRING_KEY);
        continue;
      }
      if (m.field == Unknown) {
        errors.emplace(member(rootName, m.key), PC::UNKNOWN_KEY);
        continue;
      }
      if (m.kind != StreamValue::Object) {
        errors.emplace(member(rootName, m.key), PC::EXPECTED_OBJECT);
      } else {
        Errors staged;
        mapFiles(maps_[static_cast<std::size_t>(m.map)], member(rootName, m.key), staged);
        errors.insert(staged.begin(), staged.end());
      }
      // Files members are counted only while there are no errors at all, as mapEntry does with its
      // fields.
      if (errors.empty()) ++files;
    }
    if (files > 1) errors.emplace(member(rootName, fieldName[Files]), PC::MULTIPLE_VALUES);
  }

  JsonStream stream_;
  const ReleaseLimits limits_;
  // Each reader keeps a reference to this object, so a copy's readers would still fill the
  // original.
  Reader<&ReleaseReader::rootMember> rootReader_{*this};
  // Repeated file names are not checked by the stream; read() finds them after sorting.
  Reader<&ReleaseReader::fileEntry, false> filesReader_{*this};
  Reader<&ReleaseReader::entryField> entryReader_{*this};
  Reader<&ReleaseReader::download> downloadsReader_{*this};
  Reader<&ReleaseReader::downloadField> downloadReader_{*this};

  std::vector<RootMember> rootMembers_;
  std::vector<FilesMap> maps_;
  std::string_view currentFiles_;  // the key of the files map being read
  std::vector<Entry> entries_;
  std::vector<DownloadView> downloads_;
  std::vector<EntryErrors> entryErrors_;
  std::size_t entryCount_ = 0;
  bool tooMany_ = false;

  std::vector<FieldRead> fields_;
  std::vector<DownloadsRead> downloadsRead_;
  std::vector<DownloadRead> downloadItems_;
  std::vector<DownloadFieldRead> downloadFields_;
  // Three vectors, because mapDownloads walks itemOrder_ and downloadFieldOrder_ in nested loops
  // while mapEntry is still walking fieldOrder_.
  std::vector<std::uint32_t> fieldOrder_;
  std::vector<std::uint32_t> itemOrder_;
  std::vector<std::uint32_t> downloadFieldOrder_;
};

}  // namespace

// `text` must stay in place during the call, because the entries and the builder hold views into
// it. The errors passed in are cleared first, so empty errors afterwards mean the release was read
// in full.
release readRelease(std::string_view text, Errors& errors, const ReleaseLimits& limits) {
  ReleaseReader reader(text, limits);
  return reader.read(errors);
}

}  // namespace tessel
