// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away. Shared by the tests that need real files.
#pragma once

#include <string>
#include <vector>

#include "fs/path.h"

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const brelin::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.toUnixyPath(); }
  brelin::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  brelin::filesystem::path path_;
};

// Writes a whole file (creating or truncating it) and reads one back.
void writeFile(const brelin::filesystem::path& p, const std::string& content);
std::string readFile(const brelin::filesystem::path& p);

// Runs `body` in a child process whose user and group are "nobody", so that permission
// checks apply even when the tests run as root. Returns the child's exit status, or -1
// when it could not be run.
int runUnprivileged(int (*body)(const std::string& arg), const std::string& arg);
// Runs a program as "nobody" (exec right after fork, so it is safe in a threaded test) with
// its output discarded; returns its exit status, or -1. The program may lie in a folder that
// "nobody" cannot enter.
int runProgramUnprivileged(const std::vector<std::string>& argv);

}  // namespace testsupport
