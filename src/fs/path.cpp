/*
 * Turns text into a root and components and back, in three notations. Each narrow reader peels the
 * root off and hands the remainder to readComponents; the wide readers convert to UTF-8 and go
 * through the narrow ones. Joining by operator/ and operator/= ends in append, where an absolute
 * right side wins. compare gives the order that longest_path_first and shortest_path_first fall
 * back on for ties, while fast_path_compare keeps an order of its own.
 */
#include "fs/path.h"

#include <utf8.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string_view>

#include "util/escape.h"

namespace brelin::filesystem {
namespace {

// Reads components from text[start..] split at any of the separators; "." is dropped.
void readComponents(std::string_view text, std::size_t start, std::string_view separators, path_components& out) {
  // A run of separators counts as one and a trailing one adds nothing: "a//./b/" gives a and b. A
  // ".." is kept, for lexically_normal to resolve.
  std::size_t i = start;
  while (i < text.size()) {
    while (i < text.size() && separators.find(text[i]) != std::string_view::npos) ++i;
    if (i == text.size()) break;
    std::size_t end = i;
    while (end < text.size() && separators.find(text[end]) == std::string_view::npos) ++end;
    std::string_view component = text.substr(i, end - i);
    if (component != ".") out.emplace_back(component);
    i = end;
  }
}

std::string join(const path_components& components, char separator) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out.push_back(separator);
    out += components[i];
  }
  return out;
}

std::string utf16ToUtf8(const std::wstring& text) {
  std::u16string units;
  units.reserve(text.size());
  // A surrogate pair stays two units here; utf16to8 joins it into one four-byte sequence.
  for (wchar_t c : text) units.push_back(static_cast<char16_t>(c));
  std::string out;
  utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
  return out;
}

int compareBytes(const std::string& a, const std::string& b) {
  // std::string::compare promises only a sign, so it is brought to -1, 0 or 1. The order is by
  // bytes, without regard to locale or case.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

path path::fromUnixyPath(const std::string& text) {
  path p;
  if (text.empty()) return p;
  std::size_t start = 0;
  if (text[0] == '/') {
    p.root = "/";
    start = 1;
  }
  readComponents(text, start, "/", p.components);
  return p;
}

path path::fromWindowsPath(const std::string& text) {
  path p;
  if (text.empty()) return p;
  std::size_t start = 0;
  // "C:\a/b" gets root "C" with a and b; "\\server\share" gets the two backslashes as root, with
  // server and share as plain components.
  if (text.size() >= 2 && text[1] == ':') {
    p.root = text.substr(0, 1);
    start = 2;
  } else if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
    p.root = "\\\\";
    start = 2;
  }
  readComponents(text, start, "\\/", p.components);
  return p;
}

path path::fromAbstractPath(const std::string& text) {
  path p;
  if (text.empty()) return p;
  std::size_t start = 0;
  if (text[0] == '/') {
    // A second slash marks the Unix-like root: "//usr/lib" gets root "/" with usr and lib.
    // Otherwise the first name is the root: "/C/dir" gets root "C" with dir.
    if (text.size() == 1 || text[1] == '/') {
      p.root = "/";
      start = 1;
    } else {
      const std::size_t next = text.find('/', 1);
      const std::size_t end = next == std::string::npos ? text.size() : next;
      p.root = text.substr(1, end - 1);
      start = end;
    }
  }
  readComponents(text, start, "/", p.components);
  return p;
}

path path::fromUnixyPath(const std::wstring& text) { return fromUnixyPath(utf16ToUtf8(text)); }
path path::fromWindowsPath(const std::wstring& text) { return fromWindowsPath(utf16ToUtf8(text)); }
path path::fromAbstractPath(const std::wstring& text) { return fromAbstractPath(utf16ToUtf8(text)); }

std::string path::toUnixyPath() const {
  if (empty()) return ".";
  // Whatever the root's text, it prints as "/": root "C" with component a gives "/a", so the drive
  // is lost in this form.
  std::string out = root.empty() ? "" : "/";
  return out + join(components, '/');
}

std::string path::toWindowsPath() const {
  if (empty()) return ".";
  if (root == "\\\\") return root + join(components, '\\');
  if (root.empty()) return join(components, '\\');
  std::string out = root + ":";
  if (!components.empty()) out += "\\" + join(components, '\\');
  return out;
}

std::string path::toAbstractPath() const {
  std::string out;
  if (!root.empty()) {
    // Root "/" with usr and lib prints as "///usr/lib", which fromAbstractPath reads back to the
    // same path.
    out = "/" + root;
    if (!components.empty()) out += "/";
  }
  return out + join(components, '/');
}

path& path::append(const path& other) {
  if (!other.root.empty()) {
    *this = other;
  } else {
    components.insert(components.end(), other.components.begin(), other.components.end());
  }
  return *this;
}

path path::operator/(const path& other) const {
  path out = *this;
  out.append(other);
  return out;
}

path path::operator/(const std::string& text) const { return *this / fromUnixyPath(text); }

path& path::operator/=(const std::string& text) { return append(fromAbstractPath(text)); }

int path::compare(const path& other) const {
  // Going by components keeps a folder next to its contents: "a/b" sorts before "a-b", though "-"
  // is the smaller byte. A path sorts before its own descendants.
  if (const int c = compareBytes(root, other.root); c != 0) return c;
  const std::size_t shared = std::min(components.size(), other.components.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const int c = compareBytes(components[i], other.components[i]); c != 0) return c;
  }
  if (components.size() == other.components.size()) return 0;
  return components.size() < other.components.size() ? -1 : 1;
}

path path::lexically_normal() const {
  path out = *this;
  auto& c = out.components;
  std::size_t i = 0;
  while (i < c.size()) {
    if (c[i] == ".") {
      c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (c[i] == ".." && i > 0 && c[i - 1] != "..") {
      c.erase(c.begin() + static_cast<std::ptrdiff_t>(i - 1), c.begin() + static_cast<std::ptrdiff_t>(i + 1));
      // The entry now at this place has a new one before it, so it is judged again: "a/b/../../c"
      // shrinks to "a/../c", then to "c".
      --i;
    } else {
      ++i;
    }
  }
  // What ".." the loop left stands at the front. Above a root there is nothing to climb to, so
  // "/../a" becomes "/a", while a relative "../a" keeps its own.
  if (!out.root.empty()) {
    const auto firstKept = std::find_if(c.begin(), c.end(), [](const std::string& s) { return s != ".."; });
    c.erase(c.begin(), firstKept);
  }
  return out;
}

path path::parent_path() const {
  // A bare root has an empty, relative parent, so a walk upwards must stop once the components run
  // out.
  if (components.empty()) return {};
  path parent;
  parent.components = components.prefix(components.size() - 1);
  parent.root = root;
  return parent;
}

void path::erase_first_n(std::size_t n) {
  // Removing nothing keeps the root; removing anything clears it, because what remains is
  // relative. An n past the end leaves an empty path.
  if (n == 0) return;
  components.erase(components.begin(),
                   components.begin() + static_cast<std::ptrdiff_t>(std::min(n, components.size())));
  root.clear();
}

std::string path::name() const { return components.empty() ? root : components.back(); }

std::string path::stem() const {
  std::string n = name();
  const std::size_t dot = n.rfind('.');
  // A leading dot belongs to the name: ".profile" is all stem with no extension, while "a.tar.gz"
  // splits into "a.tar" and ".gz".
  if (dot == std::string::npos || dot == 0) return n;
  return n.substr(0, dot);
}

std::string path::extension() const {
  std::string n = name();
  const std::size_t dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return n.substr(dot);
}

std::ostream& operator<<(std::ostream& out, const path& p) {
  // Names come from manifests and the command line: they reach logs and terminals escaped.
  const std::string text = util::escapeControl(p.toUnixyPath());
  if (text.find(' ') != std::string::npos) return out << '\'' << text << '\'';
  return out << text;
}

bool fast_path_compare::operator()(const path& a, const path& b) const {
  if (a.components.size() != b.components.size()) return a.components.size() < b.components.size();
  for (std::size_t i = a.components.size(); i-- > 0;) {
    if (const int c = a.components[i].compare(b.components[i]); c != 0) return c < 0;
  }
  return a.root < b.root;
}

bool longest_path_first::operator()(const path& a, const path& b) const {
  // A descendant has more components than its folder, so a folder comes after everything inside
  // it.
  if (a.components.size() != b.components.size()) return a.components.size() > b.components.size();
  return a.compare(b) < 0;
}

bool shortest_path_first::operator()(const path& a, const path& b) const {
  if (a.components.size() != b.components.size()) return a.components.size() < b.components.size();
  return a.compare(b) < 0;
}

}  // namespace brelin::filesystem
