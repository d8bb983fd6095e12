// Whether a program of the bundle can run here, and the build it says it is of.
#include "platform/program_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "fs/posix_filesystem.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;

TEST(ProgramCheck, ProblemsOfTheFile) {
  testsupport::TempDir dir;
  const brelin::filesystem::posix_filesystem fs;
  const std::string self = testsupport::readFile(path::fromUnixyPath("/proc/self/exe"));
  std::string otherMachine = self;
  otherMachine[18] = static_cast<char>(otherMachine[18] ^ 0x55);  // e_machine
  struct Row {
    const char* name;
    std::function<void(const path&)> make;
    std::optional<std::string> problem;
  } rows[] = {
      {"missing", [](const path&) {}, "it is missing"},
      {"a folder", [](const path& p) { std::filesystem::create_directory(p.toUnixyPath()); }, "it is not a file"},
      {"empty", [](const path& p) { testsupport::writeFile(p, ""); }, "it is empty"},
      {"not executable", [&](const path& p) { testsupport::writeFile(p, self); }, "it is not executable"},
      {"a script", [](const path& p) { testsupport::writeFile(p, "#!/bin/sh\necho nativeUpdater 795\n"); },
       "it is not a program for this machine"},
      {"for another machine", [&](const path& p) { testsupport::writeFile(p, otherMachine); },
       "it is not a program for this machine"},
      {"cut to its first bytes", [&](const path& p) { testsupport::writeFile(p, self.substr(0, 8)); },
       "it is not a program for this machine"},
      {"another program of this machine",
       [](const path& p) { std::filesystem::copy_file("/bin/true", p.toUnixyPath()); }, std::nullopt},
      {"this one", [&](const path& p) { testsupport::writeFile(p, self); }, std::nullopt},
  };
  int i = 0;
  for (const Row& r : rows) {
    const path p = dir / ("program" + std::to_string(i++));
    r.make(p);
    if (std::string(r.name) != "not executable") ::chmod(p.toUnixyPath().c_str(), 0755);
    EXPECT_EQ(brelin::platform::programProblem(fs, p), r.problem) << r.name;
  }
}

TEST(ProgramCheck, TheBuildIsTheSecondWordOfTheFirstLine) {
  testsupport::TempDir dir;
  struct Row {
    const char* output;
    std::optional<std::string> build;
  } rows[] = {{"nativeUpdater 795\\ncommit 0000\\n", "795"}, {"nativeUpdater\\n", std::nullopt}, {"", std::nullopt}};
  int i = 0;
  for (const Row& r : rows) {
    const path p = dir / ("program" + std::to_string(i++));
    testsupport::writeFile(p, std::string("#!/bin/sh\nprintf '") + r.output + "'\n");
    ::chmod(p.toUnixyPath().c_str(), 0755);
    EXPECT_EQ(brelin::platform::programBuild(p), r.build) << r.output;
  }
  EXPECT_EQ(brelin::platform::programBuild(dir / "missing"), std::nullopt);
}

}  // namespace
