/*
 * Pins down the behaviour of a path value made of a root string and a list of components, without
 * touching the disk. Text goes in through three parsers (Unix-like, Windows, abstract) and comes
 * out through three matching printers. Other tests build paths from parts to check joining,
 * normalising, ancestors, orderings and the independence of copies. Many cases sit in tables of
 * rows, and no test leaves state for another.
 */
#include "fs/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace {

using brelin::filesystem::path;
using V = std::vector<std::string>;

// Goes round the parsers, so a row can hold what they would drop, such as a "." component, or a
// root that the Unix-like form cannot express.
path make(std::string root, V components) { return path(components.begin(), components.end(), std::move(root)); }

TEST(Path, ParsesEachForm) {
  struct Parser {
    const char* form;
    // The pointer's type picks the narrow-string overload; the parsers also take wide strings, so
    // their bare names would be ambiguous.
    path (*parse)(const std::string&);
  };
  const Parser unixy{"unixy", &path::fromUnixyPath};
  const Parser windows{"windows", &path::fromWindowsPath};
  const Parser abstract{"abstract", &path::fromAbstractPath};
  struct Row {
    Parser parser;
    const char* text;
    std::string root;
    V components;
  };
  for (const Row& r : {
           // In the abstract form the root stands between the first slash and the next one.
           // "/D/Users" gives root "D", while "///usr/bin" gives root "/", the middle slash, and
           // then "usr" and "bin". In the Windows form a drive keeps its letter's case and loses
           // its colon, and a single leading separator leaves the root empty.
           Row{unixy, "", "", {}},
           Row{unixy, "/", "/", {}},
           Row{unixy, "/usr//local/./bin/", "/", {"usr", "local", "bin"}},
           Row{unixy, "a/../b", "", {"a", "..", "b"}},
           Row{unixy, "./a/.", "", {"a"}},
           Row{unixy, "a\\b", "", {"a\\b"}},
           Row{unixy, "//x", "/", {"x"}},
           Row{unixy, "...", "", {"..."}},
           Row{windows, "", "", {}},
           Row{windows, "D:", "D", {}},
           Row{windows, "d:foo", "d", {"foo"}},
           Row{windows, "C:\\Users\\me", "C", {"Users", "me"}},
           Row{windows, "\\\\server\\share\\folder", "\\\\", {"server", "share", "folder"}},
           Row{windows, "\\a\\b", "", {"a", "b"}},
           Row{windows, "a/b\\c", "", {"a", "b", "c"}},
           Row{windows, "/a", "", {"a"}},
           Row{abstract, "", "", {}},
           Row{abstract, "/", "/", {}},
           Row{abstract, "//", "/", {}},
           Row{abstract, "/D", "D", {}},
           Row{abstract, "/D/Users", "D", {"Users"}},
           Row{abstract, "///usr/bin", "/", {"usr", "bin"}},
           Row{abstract, "a/./b", "", {"a", "b"}},
       }) {
    const path p = r.parser.parse(r.text);
    EXPECT_EQ(p.root, r.root) << r.parser.form << " " << r.text;
    EXPECT_EQ(p.components, r.components) << r.parser.form << " " << r.text;
  }
}

TEST(Path, PrintsAllThreeForms) {
  struct Row {
    path p;
    const char* unixy;
    const char* windows;
    const char* abstract;
  };
  for (const Row& r : {
           // The abstract form is a slash, the root, then a slash and the components: "/" with usr
           // and bin prints as "///usr/bin". The Unix-like form turns any root into a leading
           // slash, so "D" and the share root are lost there. An empty path prints as "." in two
           // forms but as nothing in the abstract one.
           Row{path(), ".", ".", ""},
           Row{make("/", {}), "/", "/:", "//"},
           Row{make("/", {"usr", "bin"}), "/usr/bin", "/:\\usr\\bin", "///usr/bin"},
           Row{make("D", {}), "/", "D:", "/D"},
           Row{make("D", {"a", "b"}), "/a/b", "D:\\a\\b", "/D/a/b"},
           Row{make("\\\\", {"server", "share", "f"}), "/server/share/f", "\\\\server\\share\\f",
               "/\\\\/server/share/f"},
           Row{make("", {"a", "b"}), "a/b", "a\\b", "a/b"},
       }) {
    EXPECT_EQ(r.p.toUnixyPath(), r.unixy);
    EXPECT_EQ(r.p.toWindowsPath(), r.windows);
    EXPECT_EQ(r.p.toAbstractPath(), r.abstract);
  }
}

TEST(Path, FormsRoundTrip) {
  for (const char* text : {"C:\\a\\b", "\\\\server\\share\\folder", "D:"}) {
    EXPECT_EQ(path::fromWindowsPath(text).toWindowsPath(), text);
  }
  // Only texts already in the printed spelling come back unchanged. "/" would not: it parses to
  // the root "/", which prints as "//".
  for (const char* text : {"///usr/bin", "/D/Users", "rel/a", "//"}) {
    EXPECT_EQ(path::fromAbstractPath(text).toAbstractPath(), text);
  }
  // The abstract form keeps the root that the Unix-like form drops.
  const path windows = path::fromWindowsPath("D:\\Users");
  EXPECT_EQ(path::fromAbstractPath(windows.toAbstractPath()), windows);
}

TEST(Path, WideParsesAsUtf16) {
  const path p = path::fromUnixyPath(std::wstring(L"/spiel/\u00fcber"));
  // The one wide character becomes two UTF-8 bytes. The literal is split because "b" and "e" are
  // hex digits, which the escape before them would otherwise swallow.
  EXPECT_EQ(p.components, (V{"spiel",
                             "\xc3\xbc"
                             "ber"}));
  EXPECT_EQ(path::fromWindowsPath(std::wstring(L"C:\\x")).root, "C");
  EXPECT_EQ(path::fromAbstractPath(std::wstring(L"/D/x")).root, "D");
}

TEST(Path, LexicallyNormal) {
  struct Row {
    path in;
    path out;
  };
  for (const Row& r : {
           // A ".." cancels the name before it; with none left it stays in a relative path and
           // vanishes at a root. So a, "..", "..", b becomes "..", b: the first ".." removes a and
           // the second has nothing to remove.
           Row{make("", {"..", "a"}), make("", {"..", "a"})},
           Row{make("/", {"..", "a"}), make("/", {"a"})},
           Row{make("", {"a", "b", "..", "..", "e"}), make("", {"e"})},
           Row{make("", {"a", "..", "..", "b"}), make("", {"..", "b"})},
           Row{make("", {"a", ".", "b"}), make("", {"a", "b"})},
           Row{make("", {"a", "..", "b"}), make("", {"b"})},
           Row{make("", {"..", ".."}), make("", {"..", ".."})},
           Row{make("/", {"..", "..", "x", ".."}), make("/", {})},
           Row{make("", {"a", ".."}), make("", {})},
       }) {
    EXPECT_EQ(r.in.lexically_normal(), r.out) << r.in.toAbstractPath();
  }
}

TEST(Path, JoiningAppendsOrReplaces) {
  const path base = path::fromUnixyPath("/data/game");
  EXPECT_EQ((base / path::fromUnixyPath("runtime/jre")).toUnixyPath(), "/data/game/runtime/jre");
  // A right-hand side with a root replaces the base entirely.
  EXPECT_EQ((base / path::fromUnixyPath("/etc")).toUnixyPath(), "/etc");
  EXPECT_EQ((base / std::string("x/y")).components, (V{"data", "game", "x", "y"}));
  // The string overload of / reads the Unix-like form: a backslash is no separator.
  EXPECT_EQ((base / std::string("x\\y")).components.back(), "x\\y");

  path joined = base;
  // Unlike /, the string overload of /= reads the abstract form, so "D" becomes the root. The
  // Unix-like form would have given the root "/" with components D and x.
  joined /= "/D/x";
  EXPECT_EQ(joined.root, "D");
  EXPECT_EQ(joined.components, V{"x"});

  path relative = base;
  relative /= "a/b";
  EXPECT_EQ(relative.toUnixyPath(), "/data/game/a/b");
}

TEST(Path, ParentAndEraseFirst) {
  // The parent of a bare root is the empty path, not the root itself.
  EXPECT_EQ(make("/", {}).parent_path(), path());
  EXPECT_EQ(make("/", {"a", "b"}).parent_path(), make("/", {"a"}));

  path keep = make("/", {"a", "b"});
  keep.erase_first_n(0);
  EXPECT_EQ(keep, make("/", {"a", "b"}));

  // Erasing even one component takes the root with it, so what remains is relative. Erasing none,
  // as above, keeps the root.
  path one = make("/", {"a", "b"});
  one.erase_first_n(1);
  EXPECT_EQ(one, make("", {"b"}));

  // A count beyond the end is allowed and leaves the empty path.
  path all = make("/", {"a", "b"});
  all.erase_first_n(5);
  EXPECT_EQ(all, path());
}

TEST(Path, StemAndExtension) {
  struct Row {
    const char* text;
    const char* stem;
    const char* extension;
  };
  // The last dot of the last component splits it, except a leading dot, which belongs to the stem.
  // Stem and extension joined give the name back, so "a." has the extension ".".
  for (const Row& r : {Row{".profile", ".profile", ""}, Row{"archive.tar.lzma", "archive.tar", ".lzma"},
                       Row{"README", "README", ""}, Row{"dir/file.txt", "file", ".txt"}, Row{"a.", "a", "."}}) {
    const path p = path::fromUnixyPath(r.text);
    EXPECT_EQ(p.stem(), r.stem) << r.text;
    EXPECT_EQ(p.extension(), r.extension) << r.text;
  }
  // With no components, the root serves as the stem.
  EXPECT_EQ(path::fromWindowsPath("D:").stem(), "D");
}

TEST(Path, StreamsWithQuotesWhenItHasASpace) {
  std::ostringstream plain;
  plain << path::fromUnixyPath("/opt/game/bin");
  EXPECT_EQ(plain.str(), "/opt/game/bin");
  std::ostringstream spaced;
  spaced << path::fromUnixyPath("/Blockvale.app/Contents/Blockvale Updater.app");
  EXPECT_EQ(spaced.str(), "'/Blockvale.app/Contents/Blockvale Updater.app'");
}

TEST(Path, CompareOrdersRootThenComponents) {
  const auto p = [](const char* t) { return path::fromUnixyPath(t); };
  EXPECT_LT(p("a/b").compare(p("b/a")), 0);
  EXPECT_GT(p("b/a").compare(p("a/b")), 0);
  EXPECT_EQ(p("a/b").compare(p("a/b")), 0);
  // A path sorts before its own descendants.
  EXPECT_LT(p("a").compare(p("a/b")), 0);
  EXPECT_LT(p("z").compare(p("/a")), 0);  // the empty root sorts first
  EXPECT_TRUE(p("a/b") < p("b/a"));
}

TEST(Path, FastCompareCountsThenComparesFromTheLast) {
  const brelin::filesystem::fast_path_compare fast;
  const auto p = [](const char* t) { return path::fromUnixyPath(t); };
  // Two components sort before three, whatever their names.
  EXPECT_TRUE(fast(p("a/z"), p("b/y/x")));
  EXPECT_FALSE(fast(p("b/y/x"), p("a/z")));
  // With equal counts the last components decide, "a" before "b". This is the reverse of what
  // compare gives for the same pair.
  EXPECT_TRUE(fast(p("b/a"), p("a/b")));
  EXPECT_FALSE(fast(p("a/b"), p("b/a")));
  EXPECT_FALSE(fast(p("a/b"), p("a/b")));
  EXPECT_TRUE(fast(p("a/b"), p("/a/b")));  // equal components: roots decide

  // It agrees with compare on equality: a map keyed by it finds exactly the same paths.
  std::map<path, int, brelin::filesystem::fast_path_compare> m{{p("x/y"), 1}, {p("/x/y"), 2}, {p("y/x"), 3}};
  // "x/y" and "/x/y" differ only in their root, so three entries show that the root counts towards
  // the key.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(p("/x/y")), 2);
}

TEST(Path, DepthOrderings) {
  const auto p = [](const char* t) { return path::fromUnixyPath(t); };
  std::vector<path> paths{p("a"), p("a/b/c"), p("b/a"), p("a/b")};
  // std::sort is not stable and "b/a" comes first in the input, so "a/b" before "b/a" must come
  // from the comparator's own tie-break. Both orderings break ties the same way, so neither is the
  // plain reverse of the other.
  std::sort(paths.begin(), paths.end(), brelin::filesystem::longest_path_first{});
  EXPECT_EQ(paths, (std::vector<path>{p("a/b/c"), p("a/b"), p("b/a"), p("a")}));
  std::sort(paths.begin(), paths.end(), brelin::filesystem::shortest_path_first{});
  EXPECT_EQ(paths, (std::vector<path>{p("a"), p("a/b"), p("b/a"), p("a/b/c")}));
}

// Copies and ancestors share their components, and each still changes on its own: a change
// to any of them is seen by no other, whichever changes first.
TEST(Path, CopiesAndAncestorsChangeOnTheirOwn) {
  const path deep = path::fromUnixyPath("a/b/c/d");
  struct Row {
    const char* name;
    void (*change)(path&);
    const char* expected;
  };
  // Each change starts from a/b/c/d. The last row joins to a/b/c/d/../y, where ".." cancels d and
  // leaves a/b/c/y.
  const Row rows[] = {
      {"last renamed", [](path& p) { p.components.back() += ".new"; }, "a/b/c/d.new"},
      {"one added", [](path& p) { p.components.push_back("e"); }, "a/b/c/d/e"},
      {"one dropped, one added",
       [](path& p) {
         // The count goes from 4 to 3 and back to 4, so "x" takes the position where deep still
         // has "d". Writing to shared components in place would show up in deep.
         p.components.pop_back();
         p.components.push_back("x");
       },
       "a/b/c/x"},
      {"the first erased", [](path& p) { p.components.erase(p.components.begin()); }, "b/c/d"},
      {"joined", [](path& p) { p /= "z"; }, "a/b/c/d/z"},
      {"normalised", [](path& p) { p = (p / std::string("../y")).lexically_normal(); }, "a/b/c/y"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    path copy = deep;
    // Both ancestors are taken before the change, so they already exist when the copy is altered.
    const path parent = copy.parent_path();
    const path grandparent = parent.parent_path();
    r.change(copy);
    EXPECT_EQ(copy.toUnixyPath(), r.expected);
    EXPECT_EQ(deep.toUnixyPath(), "a/b/c/d");
    EXPECT_EQ(parent.toUnixyPath(), "a/b/c");
    EXPECT_EQ(grandparent.toUnixyPath(), "a/b");
    // The ancestor changed first, its descendant after.
    path ancestor = deep.parent_path();
    // The parent has three components, so "q" lands at the fourth position, the one "d" holds in
    // deep.
    ancestor.components.push_back("q");
    r.change(ancestor);
    EXPECT_EQ(deep.toUnixyPath(), "a/b/c/d");
    // Ancestors derived anew from deep must also be unaffected by the earlier changes.
    EXPECT_EQ(deep.parent_path().parent_path().toUnixyPath(), "a/b");
  }
}

// Parsing never yields an empty or "." component, whatever the input.
TEST(Path, ParsedInvariantsHoldForOddInputs) {
  for (const char* text : {"////", "/./././", "a//b", ".", "./", "\\\\", "C:\\\\\\", ":", "/:/", "..//..//"}) {
    // Each text goes through all three parsers, whichever form it resembles: two backslashes are
    // an ordinary name to the Unix-like one.
    for (const path& p : {path::fromUnixyPath(text), path::fromWindowsPath(text), path::fromAbstractPath(text)}) {
      for (const std::string& c : p.components) {
        EXPECT_FALSE(c.empty()) << text;
        EXPECT_NE(c, ".") << text;
      }
      // The abstract form is used because it keeps every root, so the whole path can be compared
      // and not just its components.
      EXPECT_EQ(path::fromAbstractPath(p.toAbstractPath()), p) << text;
    }
  }
}

}  // namespace
