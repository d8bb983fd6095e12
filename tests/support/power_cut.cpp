/*
 * Carries out file operations for real and records them, to work out what a sudden loss of power
 * could leave on the disk. A recorded operation becomes a Change, applied at once to a live model
 * in which a node holds both its present contents and those a sync has covered. forEachCutState
 * replays the changes from the first snapshot and, at each step, combines the unsynced parts into
 * possible states; materialize writes such a state out as real files. One mutex guards the model,
 * which follows only what is done through the recorder after its construction.
 */
#include "power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace testsupport {

using brelin::filesystem::file_handle;
using brelin::filesystem::path;

namespace {

// What lstat told of a node. It is carried along for the reader of a state and has no part in
// deciding which states are possible.
struct Identity {
  std::uint64_t inode = 0;
  std::chrono::system_clock::time_point modified{};
  std::chrono::system_clock::time_point changed{};
};

// Nanoseconds are cut to whole microseconds: 1,234,567 ns becomes 1,234 µs.
std::chrono::system_clock::time_point timeOf(const struct timespec& t) {
  return std::chrono::system_clock::time_point{std::chrono::seconds(t.tv_sec) +
                                               std::chrono::microseconds(t.tv_nsec / 1000)};
}
Identity identityOf(const struct stat& st) { return {st.st_ino, timeOf(st.st_mtim), timeOf(st.st_ctim)}; }

// A file, folder or link as the record follows it: what it holds now, and what of that is on
// the disk.
struct Node {
  char kind = 'f';
  std::string data, durableData;  // a file's bytes
  // Only the permission bits, st_mode & 07777; the type is in kind.
  std::uint32_t mode = 0, durableMode = 0;
  std::string target;                                  // a link's
  // Names map to positions in the vector of nodes. Two names may hold the same position, which is
  // how hard links share one set of bytes.
  std::map<std::string, int> entries, durableEntries;  // a folder's
  // Positions in the list of changes, in rising order because apply() adds them as they happen.
  std::vector<std::size_t> pending;                    // the folder's changes no sync covered
  Identity identity;
};

// One step of the record. The kind decides which fields count: changes of names use folder and
// name, a rename or exchange also uses other, and a create, link, write, mode change or sync of
// one node uses node. A field of -1 is unused. Touch alters no contents and only brings fresh
// identities. describe() indexes its words by the order of the kinds, so the two lists must stay
// in step.
struct Change {
  enum Kind { Create, Link, Unlink, Rename, Exchange, Write, Mode, SyncNode, SyncAll, Touch } kind = Touch;
  int folder = -1;
  std::string name, other;
  int node = -1;
  Node made;  // Create: the node as made
  std::uint64_t offset = 0;
  std::string bytes;
  std::uint32_t mode = 0;
  // Read from the real files when the change was recorded, so that a later replay can restore them
  // without touching the disk.
  std::vector<std::pair<int, Identity>> identities;  // of every node after the change
};

Change changeOf(Change::Kind kind, int folder = -1, std::string name = {}, std::string other = {}) {
  Change c;
  c.kind = kind;
  c.folder = folder;
  c.name = std::move(name);
  c.other = std::move(other);
  return c;
}

// The names a folder's change touches: later changes of a name reach the disk after it.
std::vector<std::string> namesOf(const Change& c) {
  if (c.kind == Change::Rename || c.kind == Change::Exchange) return {c.name, c.other};
  return {c.name};
}

// Applies a change of names to any table of entries: the live one, or a durable one to which only
// some changes were added. In the second case a name may be absent, so a missing one leaves the
// table as it was.
void bindInto(std::map<std::string, int>& entries, const Change& c) {
  switch (c.kind) {
    case Change::Create:
    case Change::Link: entries[c.name] = c.node; break;
    case Change::Unlink: entries.erase(c.name); break;
    case Change::Rename: {
      const auto it = entries.find(c.name);
      if (it == entries.end()) break;  // its making did not reach the disk
      const int moved = it->second;
      // Erasing before the new name is set keeps the entry when both names are the same.
      entries.erase(it);
      entries[c.other] = moved;
      break;
    }
    case Change::Exchange: {
      const auto a = entries.find(c.name);
      const auto b = entries.find(c.other);
      // With one of the names missing there is nothing to swap, and the table stays unchanged.
      if (a == entries.end() || b == entries.end()) break;
      std::swap(a->second, b->second);
      break;
    }
    default: break;
  }
}

// Serves files and folders alike, since the fields of the other kind are simply empty. A folder's
// sync covers its names but not the bytes of the files in it; those need a sync of their own.
void makeDurable(Node& n) {
  n.durableData = n.data;
  n.durableMode = n.mode;
  n.durableEntries = n.entries;
  n.pending.clear();
}

// The nodes as they are after each change, and as the disk holds them.
struct Replay {
  std::vector<Node> nodes;
  // Points at the vector, not at its elements, so the list may grow while a replay uses it.
  std::vector<Change>* changes;

  // Indexes must come in order from 0, without gaps: a change refers to nodes that earlier ones
  // made, and pending relies on the order.
  void apply(std::size_t index) {
    const Change& c = (*changes)[index];
    switch (c.kind) {
      case Change::Create:
        // A created node's number may lie just past the end, so the vector grows to hold it.
        if (nodes.size() <= static_cast<std::size_t>(c.node)) nodes.resize(static_cast<std::size_t>(c.node) + 1);
        nodes[static_cast<std::size_t>(c.node)] = c.made;
        // The node now exists, and what remains is to bind its name as for a link.
        [[fallthrough]];
      case Change::Link:
      case Change::Unlink:
      case Change::Rename:
      case Change::Exchange: {
        // This reference is taken after the resize above, which may have moved the nodes.
        Node& f = nodes[static_cast<std::size_t>(c.folder)];
        bindInto(f.entries, c);
        f.pending.push_back(index);
        break;
      }
      case Change::Write: {
        Node& n = nodes[static_cast<std::size_t>(c.node)];
        // A write past the end fills the gap with zero bytes: 2 bytes at offset 5 of a 3-byte file
        // give 7 bytes, of which the fourth and fifth are zero.
        if (n.data.size() < c.offset + c.bytes.size()) n.data.resize(c.offset + c.bytes.size());
        std::memcpy(n.data.data() + c.offset, c.bytes.data(), c.bytes.size());
        break;
      }
      case Change::Mode: nodes[static_cast<std::size_t>(c.node)].mode = c.mode; break;
      case Change::SyncNode: makeDurable(nodes[static_cast<std::size_t>(c.node)]); break;
      case Change::SyncAll:
        // Nodes that no longer have a name are covered too.
        for (Node& n : nodes) makeDurable(n);
        break;
      case Change::Touch: break;
    }
    for (const auto& [node, identity] : c.identities) nodes[static_cast<std::size_t>(node)].identity = identity;
  }
};

}  // namespace

// The state behind the recorder. Between calls, live equals initial with all of changes applied.
// live.changes points at the member here, so a Model must stay at one address; the recorder holds
// it through a unique_ptr.
struct PowerCutRecorder::Model {
  path root;
  // The tree as first read, kept unchanged so that each enumeration can start from it.
  std::vector<Node> initial;
  Replay live;  // the nodes now, for finding what a path names
  std::vector<Change> changes;
  // Operations the model does not reflect. While this is not empty, the states come from an
  // incomplete record.
  std::vector<std::string> unrecorded;
  // Open streams and the nodes they write to; -1 marks a file opened by a path that names no node.
  std::map<std::FILE*, int> handles;

  // The node a path names, or -1.
  int find(const path& p) const {
    // Whole components are compared, so with the root /a/b the path /a/bc is outside.
    if (p.components.size() < root.components.size() ||
        !std::equal(root.components.begin(), root.components.end(), p.components.begin())) {
      return -1;
    }
    // Node 0 is the root. A path equal to the root skips the loop and gives 0; a path through a
    // file or a link gives -1, since their entries are empty and links are not followed.
    int at = 0;
    for (std::size_t i = root.components.size(); i < p.components.size(); ++i) {
      const auto& entries = live.nodes[static_cast<std::size_t>(at)].entries;
      const auto it = entries.find(p.components[i]);
      if (it == entries.end()) return -1;
      at = it->second;
    }
    return at;
  }
  // Some path of a node now, or empty.
  void pathsOf(int node, const path& here, std::map<int, path>& out) const {
    // The first path found for a node is kept, and the map also tells which nodes were visited.
    out.emplace(node, here);
    const Node& n = live.nodes[static_cast<std::size_t>(node)];
    if (n.kind != 'd') return;
    for (const auto& [name, child] : n.entries) {
      if (!out.count(child)) pathsOf(child, here / path::fromAbstractPath(name), out);
    }
  }
  // Must be called after the real operation succeeded, because the identities are read from the
  // disk here. The change goes into the list first, as apply() looks it up by index; its
  // identities are still empty then and are filled in below, for the list and the live nodes
  // together.
  void record(Change c) {
    changes.push_back(std::move(c));
    live.apply(changes.size() - 1);
    // Every node's identity after it: a change may move the change time of others (a link
    // made or removed, an entry renamed).
    std::map<int, path> paths;
    pathsOf(0, root, paths);
    Change& last = changes.back();
    for (const auto& [node, p] : paths) {
      struct stat st {};
      // A node whose path cannot be read keeps the identity it had.
      if (::lstat(p.toUnixyPath().c_str(), &st) != 0) continue;
      last.identities.emplace_back(node, identityOf(st));
      live.nodes[static_cast<std::size_t>(node)].identity = identityOf(st);
    }
  }
  void unsupported(const std::string& what) { unrecorded.push_back(what); }

  void written(std::FILE* file, std::uint64_t offset, const char* data, std::size_t count) {
    // A write of no bytes changes nothing and is left out.
    if (count == 0) return;
    const auto it = handles.find(file);
    if (it == handles.end() || it->second < 0) {
      unsupported("a write through a handle the record does not know");
      return;
    }
    Change c = changeOf(Change::Write);
    c.node = it->second;
    c.offset = offset;
    c.bytes.assign(data, count);
    record(std::move(c));
  }

  // A rename or an exchange, of two names in one folder.
  void renamed(Change::Kind kind, const path& a, const path& b) {
    int folder = -1;
    int other = -1;
    std::string name, otherName;
    // The first failure ends the test, so a call with both paths outside is reported once.
    if (!place(a, folder, name) || !place(b, other, otherName)) return;
    if (folder != other) {
      unsupported("a rename between folders: " + a.toUnixyPath() + " and " + b.toUnixyPath());
      return;
    }
    record(changeOf(kind, folder, name, otherName));
  }

  // The folder a path lies in and its name there, or false when it is outside what is followed.
  bool place(const path& p, int& folder, std::string& name) {
    if (p.components.empty()) return false;
    folder = find(p.parent_path());
    name = p.components.back();
    if (folder < 0 || live.nodes[static_cast<std::size_t>(folder)].kind != 'd') {
      unsupported("a change outside the root: " + p.toUnixyPath());
      return false;
    }
    return true;
  }
  // The number the next created node gets. Numbers are not reused after a removal, since a cut
  // state may bring the removed name back.
  int newNode() const { return static_cast<int>(live.nodes.size()); }

  // Reads the tree at p into the node, which must already exist. What is found counts as durable,
  // so the first point of the replay has nothing left to lose.
  void snapshot(const path& p, int node, std::map<std::uint64_t, int>& byInode) {
    struct stat st {};
    ::lstat(p.toUnixyPath().c_str(), &st);
    Node& n = live.nodes[static_cast<std::size_t>(node)];
    n.mode = n.durableMode = st.st_mode & 07777;
    n.identity = identityOf(st);
    if (S_ISDIR(st.st_mode)) {
      n.kind = 'd';
      for (const auto& e : std::filesystem::directory_iterator(p.toUnixyPath())) {
        const std::string name = e.path().filename().string();
        struct stat child {};
        ::lstat(e.path().c_str(), &child);
        int id = 0;
        // A file met before under another name shares its node, so a write through one name shows
        // under both. Folders are left out of this.
        if (const auto known = byInode.find(child.st_ino); known != byInode.end() && !S_ISDIR(child.st_mode)) {
          id = known->second;
        } else {
          id = newNode();
          // Adding a node may move the vector, so the reference n must not be used after this; the
          // code below indexes the node again.
          live.nodes.emplace_back();
          byInode[child.st_ino] = id;
          snapshot(p / path::fromAbstractPath(name), id, byInode);
        }
        live.nodes[static_cast<std::size_t>(node)].entries[name] = id;
      }
      Node& again = live.nodes[static_cast<std::size_t>(node)];
      again.durableEntries = again.entries;
    } else if (S_ISLNK(st.st_mode)) {
      n.kind = 'l';
      // st_size is the length of the target, and readlink adds no end mark, so its return value
      // sets the length; a failure gives an empty target.
      std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 1);
      const ssize_t length = ::readlink(p.toUnixyPath().c_str(), buffer.data(), buffer.size());
      n.target.assign(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    } else {
      n.kind = 'f';
      std::ifstream in(p.toUnixyPath(), std::ios::binary);
      n.data.assign(std::istreambuf_iterator<char>(in), {});
      n.durableData = n.data;
    }
  }
};

// The root gets number 0 before the snapshot fills it, and the copy for replays is taken only once
// the whole tree is read.
PowerCutRecorder::PowerCutRecorder(const path& root) : model_(std::make_unique<Model>()) {
  model_->root = root;
  model_->live.changes = &model_->changes;
  model_->live.nodes.emplace_back();
  std::map<std::uint64_t, int> byInode;
  model_->snapshot(root, 0, byInode);
  model_->initial = model_->live.nodes;
}

PowerCutRecorder::~PowerCutRecorder() = default;

std::size_t PowerCutRecorder::changes() const {
  std::lock_guard lock(mutex_);
  return model_->changes.size();
}

// One line for each change, such as "3 write node 2 at 0, 5 bytes". Modes are printed in decimal,
// so 0644 appears as 420.
std::string PowerCutRecorder::describe() const {
  std::lock_guard lock(mutex_);
  static const char* const names[] = {"make",  "link", "remove", "rename",   "exchange",
                                      "write", "mode", "sync",   "sync all", "close"};
  std::string out;
  for (std::size_t i = 0; i < model_->changes.size(); ++i) {
    const Change& c = model_->changes[i];
    out += std::to_string(i) + " " + names[c.kind];
    if (c.folder >= 0)
      out += " in folder " + std::to_string(c.folder) + " " + c.name + (c.other.empty() ? "" : " " + c.other);
    if (c.node >= 0) out += " node " + std::to_string(c.node);
    if (c.kind == Change::Write)
      out += " at " + std::to_string(c.offset) + ", " + std::to_string(c.bytes.size()) + " bytes";
    if (c.kind == Change::Mode) out += " " + std::to_string(c.mode);
    out += "\n";
  }
  return out;
}

std::vector<std::string> PowerCutRecorder::unrecorded() const {
  std::lock_guard lock(mutex_);
  return model_->unrecorded;
}

file_handle PowerCutRecorder::create_file(const path& p, bool executable, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  file_handle h = posix_filesystem::create_file(p, executable, ec);
  int folder = -1;
  std::string name;
  // When the folder is not followed, the handle is not entered either, and later writes through it
  // are reported as unrecorded.
  if (h && model_->place(p, folder, name)) {
    Change c = changeOf(Change::Create);
    c.folder = folder;
    c.name = name;
    c.node = model_->newNode();
    c.made.kind = 'f';
    struct stat st {};
    ::fstat(::fileno(h.file), &st);
    c.made.mode = c.made.durableMode = st.st_mode & 07777;
    // The number is copied out before the change is moved from.
    const int node = c.node;
    model_->record(std::move(c));
    model_->handles[h.file] = node;
  }
  return h;
}

file_handle PowerCutRecorder::open_own_file(const path& p, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  file_handle h = posix_filesystem::open_own_file(p, ec);
  // A file outside the model is entered as -1, which makes written() report writes to it.
  if (h) model_->handles[h.file] = model_->find(p);
  return h;
}

file_handle PowerCutRecorder::open_file(const path& p, const char* mode, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  // Any mode that could write is reported before the open is tried, even if the open then fails.
  // Plain reading needs no record.
  if (std::string(mode).find_first_of("wa+") != std::string::npos)
    model_->unsupported("open_file for writing: " + p.toUnixyPath());
  return posix_filesystem::open_file(p, mode, ec);
}

// Passed through and reported, but not modelled. The handle is not entered, so nothing written
// through it reaches the record.
file_handle PowerCutRecorder::open_log_file(const path& p, bool append, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  model_->unsupported("open_log_file: " + p.toUnixyPath());
  return posix_filesystem::open_log_file(p, append, ec);
}

file_handle PowerCutRecorder::open_lock_file(const path& p, std::uint32_t mode, bool ours, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  model_->unsupported("open_lock_file: " + p.toUnixyPath());
  return posix_filesystem::open_lock_file(p, mode, ours, ec);
}

bool PowerCutRecorder::write_new_file(const path& p, std::uint32_t mode, std::string_view bytes,
                                      std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  model_->unsupported("write_new_file: " + p.toUnixyPath());
  return posix_filesystem::write_new_file(p, mode, bytes, ec);
}

bool PowerCutRecorder::close_file(file_handle& handle, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  // The entry is looked up before the close, since the stream's pointer has no valid value
  // afterwards.
  const auto it = model_->handles.find(handle.file);
  const bool closed = posix_filesystem::close_file(handle, ec);
  if (it != model_->handles.end()) {
    // Erased even when the close failed, as the C library may give the same address to a later
    // stream.
    model_->handles.erase(it);
    model_->record(changeOf(Change::Touch));  // what the stream held reached the file
  }
  return closed;
}

bool PowerCutRecorder::write_file(file_handle& handle, const char* data, std::size_t count, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  // The position is taken before the write, which moves it. A null handle gives 0 and is left to
  // the base class to deal with.
  const off_t at = handle ? ::ftello(handle.file) : 0;
  if (!posix_filesystem::write_file(handle, data, count, ec)) return false;
  model_->written(handle.file, static_cast<std::uint64_t>(at), data, count);
  return true;
}

bool PowerCutRecorder::write_at(file_handle& handle, std::uint64_t offset, const char* data, std::size_t count,
                                std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  if (!posix_filesystem::write_at(handle, offset, data, count, ec)) return false;
  model_->written(handle.file, offset, data, count);
  return true;
}

bool PowerCutRecorder::resize(const path& p, std::uint64_t size, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  model_->unsupported("resize: " + p.toUnixyPath());
  return posix_filesystem::resize(p, size, ec);
}

namespace {

// Records the making of a folder at `p` when the call made one.
template <typename Make>
bool makeFolder(PowerCutRecorder::Model& model, const path& p, Make make) {
  // Asked before the call, because a call may succeed on a folder that is already there, and that
  // must not count as a new one.
  const bool existed = model.find(p) >= 0;
  if (!make()) return false;
  int folder = -1;
  std::string name;
  if (!existed && model.place(p, folder, name)) {
    struct stat st {};
    ::lstat(p.toUnixyPath().c_str(), &st);
    Change c = changeOf(Change::Create);
    c.folder = folder;
    c.name = name;
    c.node = model.newNode();
    c.made.kind = 'd';
    c.made.mode = c.made.durableMode = st.st_mode & 07777;
    model.record(std::move(c));
  }
  return true;
}

}  // namespace

bool PowerCutRecorder::mkdir(const path& p, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  return makeFolder(*model_, p, [&] { return posix_filesystem::mkdir(p, ec); });
}

bool PowerCutRecorder::create_directory(const path& p, std::uint32_t mode, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  return makeFolder(*model_, p, [&] { return posix_filesystem::create_directory(p, mode, ec); });
}

bool PowerCutRecorder::rmdir(const path& p, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  const bool existed = model_->find(p) >= 0;
  if (!posix_filesystem::rmdir(p, ec)) return false;
  int folder = -1;
  std::string name;
  // Recorded like the removal of a file. The node stays in the model, because a cut may lose the
  // removal and show the folder again.
  if (existed && model_->place(p, folder, name)) model_->record(changeOf(Change::Unlink, folder, name));
  return true;
}

// The name is looked up through its parent only, as the file itself is gone by now.
bool PowerCutRecorder::remove_impl(const path& p, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  if (!posix_filesystem::remove_impl(p, ec)) return false;
  int folder = -1;
  std::string name;
  if (model_->place(p, folder, name)) model_->record(changeOf(Change::Unlink, folder, name));
  return true;
}

// The real rename comes first, so a failure leaves the record as it was.
bool PowerCutRecorder::rename(const path& from, const path& to, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  if (!posix_filesystem::rename(from, to, ec)) return false;
  model_->renamed(Change::Rename, from, to);
  return true;
}

bool PowerCutRecorder::exchange(const path& a, const path& b, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  if (!posix_filesystem::exchange(a, b, ec)) return false;
  model_->renamed(Change::Exchange, a, b);
  return true;
}

bool PowerCutRecorder::hard_link(const path& existing, const path& link, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  if (!posix_filesystem::hard_link(existing, link, ec)) return false;
  int folder = -1;
  std::string name;
  const int node = model_->find(existing);
  // The link was made on the disk all the same, so the call still returns true.
  if (node < 0) {
    model_->unsupported("a link to a file the record does not know: " + existing.toUnixyPath());
  } else if (model_->place(link, folder, name)) {
    Change c = changeOf(Change::Link, folder, name);
    // Both names now lead to one node, and no new one is made.
    c.node = node;
    model_->record(std::move(c));
  }
  return true;
}

bool PowerCutRecorder::symlink(const path& link, const path& target, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  if (!posix_filesystem::symlink(link, target, ec)) return false;
  int folder = -1;
  std::string name;
  if (model_->place(link, folder, name)) {
    Change c = changeOf(Change::Create, folder, name);
    c.node = model_->newNode();
    c.made.kind = 'l';
    // The target is kept as given, not resolved. A link has no separate durable target, so a state
    // holds it whole or not at all.
    c.made.target = target.toUnixyPath();
    c.made.mode = c.made.durableMode = 0777;
    model_->record(std::move(c));
  }
  return true;
}

namespace {

template <typename Change_>
bool changeMode(PowerCutRecorder::Model& model, const path& p, Change_ change) {
  // The operation is passed in so that setting a mode and setting the executable bit share the
  // record. The mode that resulted is read back from the file and not taken from the arguments.
  if (!change()) return false;
  struct stat st {};
  const int node = model.find(p);
  if (node < 0 || ::lstat(p.toUnixyPath().c_str(), &st) != 0) {
    model.unsupported("a mode changed outside the record: " + p.toUnixyPath());
    // The change itself succeeded, so the caller hears of no error.
    return true;
  }
  Change c = changeOf(Change::Mode);
  c.node = node;
  c.mode = st.st_mode & 07777;
  model.record(std::move(c));
  return true;
}

}  // namespace

bool PowerCutRecorder::set_mode(const path& p, std::uint32_t mode, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  return changeMode(*model_, p, [&] { return posix_filesystem::set_mode(p, mode, ec); });
}

bool PowerCutRecorder::set_executable(const path& p, bool executable, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  return changeMode(*model_, p, [&] { return posix_filesystem::set_executable(p, executable, ec); });
}

bool PowerCutRecorder::sync_file(file_handle& handle, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  const auto it = model_->handles.find(handle.file);
  if (!posix_filesystem::sync_file(handle, ec)) return false;
  if (it != model_->handles.end() && it->second >= 0) {
    // Covers the file's bytes and mode but not its name: a new file that was synced can still be
    // missing after a cut until its folder is synced.
    Change c = changeOf(Change::SyncNode);
    c.node = it->second;
    model_->record(std::move(c));
  }
  return true;
}

// The same record as for an open file, but by path, so it also serves folders, whose names become
// durable with it.
bool PowerCutRecorder::sync(const path& p, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  if (!posix_filesystem::sync(p, ec)) return false;
  const int node = model_->find(p);
  if (node >= 0) {
    Change c = changeOf(Change::SyncNode);
    c.node = node;
    model_->record(std::move(c));
  }
  return true;
}

bool PowerCutRecorder::sync_filesystem(const path& p, std::error_code& ec) const {
  std::lock_guard lock(mutex_);
  if (!posix_filesystem::sync_filesystem(p, ec)) return false;
  // Counts for every node of the model, whatever path was given.
  model_->record(changeOf(Change::SyncAll));
  return true;
}

namespace {

// The states one point can leave: of each folder's changes that no sync covered, any set that
// holds, with a change, the earlier changes of the names it touches (the kernel keeps the
// order of what is done to one name, and nothing else); and of each node whose bytes or mode
// no sync covered, the new ones or the old ones.
class PointStates {
 public:
  // Works out the choices once; combinations() and state() then only read them. It keeps
  // references to the replay's nodes, so they must not advance while the object is in use.
  PointStates(const Replay& replay, const std::function<bool(const std::string&)>& watched)
      : nodes_(replay.nodes), changes_(*replay.changes), watched_(watched) {
    reachable(0);
    for (const int f : folders_) {
      std::vector<std::size_t> pending = nodes_[static_cast<std::size_t>(f)].pending;
      // Changes of unwatched names in the root are not varied, which keeps the number of sets
      // down.
      if (f == 0) std::erase_if(pending, [this](std::size_t index) { return !watches(changes_[index]); });
      if (pending.empty()) continue;
      // Every subset is tried below, and 20 changes already make 1,048,576 of them.
      if (pending.size() > 20) throw std::runtime_error("a folder with more than 20 changes no sync covered");
      // Each change's latest earlier changes of the same names, which must come with it.
      std::vector<std::uint32_t> needs(pending.size(), 0);
      for (std::size_t j = 0; j < pending.size(); ++j) {
        for (const std::string& name : namesOf(changes_[pending[j]])) {
          // Only the nearest earlier change is noted; its own needs bring in the rest of the
          // chain. For create a, rename a to b, create a again, the needs are none, the first and
          // the second, so 4 of the 8 sets hold. Creating a and b needs nothing, and all 4 sets
          // hold.
          for (std::size_t i = j; i-- > 0;) {
            const auto names = namesOf(changes_[pending[i]]);
            if (std::find(names.begin(), names.end(), name) != names.end()) {
              needs[j] |= std::uint32_t{1} << i;
              break;
            }
          }
        }
      }
      std::vector<std::vector<std::size_t>> sets;
      // Bit j of the set stands for the j-th pending change. The empty set passes, so a folder has
      // at least one choice and the division in state() is never by zero.
      for (std::uint32_t set = 0; set < (std::uint32_t{1} << pending.size()); ++set) {
        bool closed = true;
        std::vector<std::size_t> applied;
        for (std::size_t j = 0; j < pending.size() && closed; ++j) {
          if ((set >> j & 1) == 0) continue;
          closed = (set & needs[j]) == needs[j];
          applied.push_back(pending[j]);
        }
        if (closed) sets.push_back(std::move(applied));
      }
      choices_.push_back(std::move(sets));
    }
    for (const int n : seen_) {
      const Node& node = nodes_[static_cast<std::size_t>(n)];
      // A folder can be dirty too, through its mode.
      if (node.data != node.durableData || node.mode != node.durableMode) dirty_.push_back(n);
    }
  }

  std::size_t combinations() const {
    // The cap keeps the shift within 64 bits, and 2^40 is already beyond what forEachCutState
    // accepts.
    std::size_t total = std::size_t{1} << std::min<std::size_t>(dirty_.size(), 40);
    for (const auto& sets : choices_) total *= sets.size();
    return total;
  }

  // The state of combination `k` (0 <= k < combinations()).
  CutState state(std::size_t k) const {
    std::set<std::size_t> applied;
    for (const auto& sets : choices_) {
      const auto& chosen = sets[k % sets.size()];
      k /= sets.size();
      applied.insert(chosen.begin(), chosen.end());
    }
    std::set<int> lost;
    for (const int n : dirty_) {
      if (k % 2 == 1) lost.insert(n);
      k /= 2;
    }
    CutState out;
    std::set<int> walked;
    walk(0, "", applied, lost, walked, out);
    return out;
  }

 private:
  // One watched name is enough, so a rename from an unwatched name to a watched one counts.
  bool watches(const Change& c) const {
    const auto names = namesOf(c);
    return std::any_of(names.begin(), names.end(), [this](const std::string& name) { return watched_(name); });
  }

  // Folders and nodes that some combination can reach from the root through watched names.
  void reachable(int node) {
    // A node already seen ends the walk, so hard links are not gone through twice.
    if (!seen_.insert(node).second) return;
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    if (n.kind != 'd') return;
    folders_.push_back(node);
    for (const auto& [name, child] : n.durableEntries) {
      if (node != 0 || watched_(name)) reachable(child);
    }
    // Durable entries do not name what was made or linked since the last sync, so those nodes are
    // added here.
    for (const std::size_t index : n.pending) {
      const Change& c = changes_[index];
      if ((c.kind == Change::Create || c.kind == Change::Link) && (node != 0 || watches(c))) reachable(c.node);
    }
  }

  // Lists a folder into out, with paths relative to the root. With asItIs set, the folder lies
  // below an unwatched name and is shown with its present contents.
  void walk(int folder, const std::string& prefix, const std::set<std::size_t>& applied, const std::set<int>& lost,
            std::set<int>& walked, CutState& out, bool asItIs = false) const {
    if (!walked.insert(folder).second) return;
    const Node& f = nodes_[static_cast<std::size_t>(folder)];
    std::map<std::string, int> entries = asItIs ? f.entries : f.durableEntries;
    if (folder == 0) {
      // What is not watched is as it is; what is, as the choices leave it.
      std::erase_if(entries, [this](const auto& e) { return !watched_(e.first); });
      for (const auto& [name, id] : f.entries) {
        if (!watched_(name)) entries[name] = id;
      }
    }
    // Present entries already include the pending changes, so none are applied to them. Otherwise
    // the chosen ones follow in the order they were made.
    for (const std::size_t index : asItIs ? std::vector<std::size_t>{} : f.pending) {
      if (applied.count(index)) bindInto(entries, changes_[index]);
    }
    for (const auto& [name, id] : entries) {
      const Node& n = nodes_[static_cast<std::size_t>(id)];
      const bool unwatched = asItIs || (folder == 0 && !watched_(name));
      const bool isLost = !unwatched && lost.count(id) > 0;
      CutEntry e;
      e.kind = n.kind;
      e.mode = isLost ? n.durableMode : n.mode;
      // Inode and times are the latest recorded ones, even when the contents are the old ones.
      e.inode = n.identity.inode;
      e.modified = n.identity.modified;
      e.changed = n.identity.changed;
      if (n.kind == 'f') {
        e.content = n.data;
        if (isLost) {
          // Its size reached the disk, its bytes did not.
          e.content = n.durableData;
          // Old bytes "abc" with new bytes "hello" give "abc" and two zero bytes; old "hello" with
          // new "hi" gives "he".
          e.content.resize(n.data.size(), '\0');
        }
      } else if (n.kind == 'l') {
        e.content = n.target;
      }
      const std::string p = prefix.empty() ? name : prefix + "/" + name;
      out[p] = e;
      if (n.kind == 'd') walk(id, p, applied, lost, walked, out, unwatched);
    }
  }

  const std::vector<Node>& nodes_;
  const std::vector<Change>& changes_;
  const std::function<bool(const std::string&)>& watched_;
  std::set<int> seen_;
  std::vector<int> folders_;
  // Each set lists positions in changes_. state() reads its digits in this order.
  std::vector<std::vector<std::vector<std::size_t>>> choices_;  // per folder with changes left
  std::vector<int> dirty_;
};

// Two states with equal keys count as one. Inodes and times are left out, and the length before
// the content keeps its bytes from being taken for the next entry.
std::string keyOf(const CutState& state) {
  std::string key;
  for (const auto& [p, e] : state) {
    key += p;
    key += '\0';
    key += e.kind;
    key += std::to_string(e.mode);
    key += '\0';
    key += std::to_string(e.content.size());
    key += ':';
    key += e.content;
    key += '\0';
  }
  return key;
}

}  // namespace

PowerCutRecorder::Count PowerCutRecorder::forEachCutState(const std::function<bool(const std::string&)>& watched,
                                                          const std::function<void(const CutState&)>& visit) const {
  std::lock_guard lock(mutex_);
  Count count;
  Replay replay{model_->initial, &model_->changes};
  // Spans all points, so a state that several of them can leave is visited once, with the
  // identities of the earliest.
  std::set<std::size_t> seen;
  // The point is the number of changes applied so far. Three changes give four points, from the
  // untouched tree to the state after the last change.
  for (std::size_t point = 0;; ++point) {
    const PointStates states(replay, watched);
    const std::size_t combinations = states.combinations();
    // More than 4,194,304 combinations end the run before any state of this point is visited,
    // though earlier points have been.
    if (combinations > (std::size_t{1} << 22)) {
      throw std::runtime_error("too many states after " + std::to_string(point) +
                               " changes: " + std::to_string(combinations));
    }
    ++count.points;
    count.combined += combinations;
    for (std::size_t k = 0; k < combinations; ++k) {
      const CutState state = states.state(k);
      if (!seen.insert(std::hash<std::string>()(keyOf(state))).second) continue;
      ++count.distinct;
      // Runs with the recorder's lock held.
      visit(state);
    }
    if (point == model_->changes.size()) break;
    replay.apply(point);
  }
  return count;
}

// The folder `into` must exist. Names that shared one node become separate files, and the times in
// the state are not set.
void materialize(const CutState& state, const path& into) {
  const std::string root = into.toUnixyPath();
  // Relies on a folder coming before what it holds, as "a" sorts before "a/b".
  for (const auto& [p, e] : state) {
    const std::string full = root + "/" + p;
    // Made with 0700 for now, so that a folder recorded as read-only can still be filled.
    if (e.kind == 'd') {
      ::mkdir(full.c_str(), 0700);
    } else if (e.kind == 'l') {
      ::symlink(e.content.c_str(), full.c_str());
    } else {
      // The temporary stream closes at the end of the statement, so the bytes are written before
      // the mode may forbid it.
      std::ofstream(full, std::ios::binary) << e.content;
      ::chmod(full.c_str(), e.mode);
    }
  }
  // Folders take their modes once what they hold is made.
  for (auto it = state.rbegin(); it != state.rend(); ++it) {
    // Going backwards sets inner folders first; an outer one without search permission would block
    // the way to them.
    if (it->second.kind == 'd') ::chmod((root + "/" + it->first).c_str(), it->second.mode);
  }
}

}  // namespace testsupport
