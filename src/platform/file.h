// A file or program on disk with a few whole-file operations, and the child processes the
// bootstrap starts (the Java launcher, the updater). Metadata goes through the filesystem
// layer; every predicate is false when the filesystem reported an error.
#pragma once

#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "fs/posix_filesystem.h"

class File {
 public:
  explicit File(const brelin::filesystem::path& p) : path_(p) {}
  File(const File& folder, const brelin::filesystem::path& name) : path_(folder.path_ / name) {}
  File(const File& other) : path_(other.path_) {}
  File& operator=(const File&) = delete;

  const brelin::filesystem::path& path() const { return path_; }

  bool exist() const;
  bool isFile() const;
  bool isDirectory() const;
  bool mkDir() const;
  bool mkDirs() const;
  // The file, or the folder with everything in it.
  bool remove() const;
  brelin::filesystem::path getAbsolutePath() const;
  bool copy(const brelin::filesystem::path& target) const;
  bool move(const brelin::filesystem::path& target) const;

  bool openFile(std::ios::openmode mode);
  void write(const char* data, std::size_t size);
  void flush();
  void close();
  bool good() const { return stream_.good(); }

  // Starts the file as a program with these arguments (after the program name) in the
  // given working folder (empty: the current one); when `wait`, blocks until it ends.
  // Returns true, as callers expect; launch() also tells the outcome.
  bool launchApplication(std::list<std::string> arguments, const std::string& workingDirectory, bool wait);

  struct Launched {
    bool started = false;
    std::optional<int> exitStatus;  // when waited for and it exited normally
  };
  Launched launch(const std::list<std::string>& arguments, const std::string& workingDirectory, bool wait) const;
  // Starts the file as a program in a session of its own and does not wait for it; the
  // environment is this process's, with `environment` entries ("NAME=value") set as well.
  bool launchDetached(const std::list<std::string>& arguments, const std::vector<std::string>& environment) const;

 private:
  brelin::filesystem::posix_filesystem fs_;
  brelin::filesystem::path path_;
  std::fstream stream_;
};
