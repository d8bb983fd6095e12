// The one path type: a root text plus a list of components, read from and printed to a
// Windows, a Unix-like and an abstract form. Parsing, joining, normalising and ordering are
// pure value operations; nothing here touches the disk. Copies and parents share their
// components (path_components.h): neither costs more for a deeper path.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "fs/path_components.h"

namespace brelin::filesystem {

class path {
 public:
  // Empty root: relative. "/" for a Unix-like absolute path, a drive letter, the two-backslash
  // text of a Windows network path, or any text read from the abstract form.
  path_components components;
  std::string root;

  path() = default;
  // Takes the range as it is: no parsing, no dropping of ".".
  template <typename It>
  path(It first, It last, std::string rootText) : components(first, last), root(std::move(rootText)) {}

  static path fromUnixyPath(const std::string& text);
  static path fromWindowsPath(const std::string& text);
  static path fromAbstractPath(const std::string& text);
  // Each wide character is one UTF-16 code unit; invalid UTF-16 raises utfcpp's exception.
  static path fromUnixyPath(const std::wstring& text);
  static path fromWindowsPath(const std::wstring& text);
  static path fromAbstractPath(const std::wstring& text);

  std::string toUnixyPath() const;
  std::string toWindowsPath() const;
  std::string toAbstractPath() const;

  bool empty() const { return root.empty() && components.empty(); }
  bool is_absolute() const { return !root.empty(); }

  // An absolute right side replaces the left side; a relative one is appended.
  path operator/(const path& other) const;
  // The text is read in the Unix-like form.
  path operator/(const std::string& text) const;
  // The text is read in the abstract form.
  path& operator/=(const std::string& text);

  int compare(const path& other) const;
  bool operator<(const path& other) const { return compare(other) < 0; }
  bool operator==(const path& other) const { return root == other.root && components == other.components; }

  path lexically_normal() const;
  path parent_path() const;
  void erase_first_n(std::size_t n);
  std::string stem() const;
  std::string extension() const;

 private:
  path& append(const path& other);
  std::string name() const;
};

// Writes the Unix-like form, between single quotes when it contains a space, with control
// characters escaped (util/escape.h).
std::ostream& operator<<(std::ostream& out, const path& p);

// Fewer components first, then components compared from the last, then the roots. The
// comparator of the large path-keyed maps: it usually decides on the count or the file name.
struct fast_path_compare {
  bool operator()(const path& a, const path& b) const;
};

// Orderings of the update solution: by component count, deepest or shallowest first, ties
// broken by compare.
struct longest_path_first {
  bool operator()(const path& a, const path& b) const;
};
struct shortest_path_first {
  bool operator()(const path& a, const path& b) const;
};

}  // namespace brelin::filesystem
