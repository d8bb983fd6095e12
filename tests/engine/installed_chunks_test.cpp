// The installed file cut on the pool in ranges has the chunks one cut from its start finds;
// a file that is missing or larger than its limit gives none, and `done` comes once.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "engine/installed_chunks.h"
#include "fs/posix_filesystem.h"
#include "temp_dir.h"

namespace {

using Chunks = std::optional<std::vector<chunks::LocalChunk>>;

Chunks cut(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file, std::uint64_t limit,
           threadpool::Pool& pool) {
  std::promise<Chunks> result;
  engine::cutOnPool(fs, file, chunks::defaultParameters, limit, pool,
                    [&result](Chunks c) { result.set_value(std::move(c)); });
  return result.get_future().get();
}

TEST(InstalledChunks, ALargeFileCutInRangesOnThePoolIsCutAsFromItsStart) {
  testsupport::TempDir dir;
  std::mt19937_64 rng(7);
  std::string data(26u << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng() >> 56);
  testsupport::writeFile(dir / "f", data);
  brelin::filesystem::posix_filesystem fs;
  threadpool::Pool pool(4);
  std::error_code ec;
  const auto whole = chunks::chunkFile(fs, dir / "f", chunks::defaultParameters, data.size(), ec);
  ASSERT_TRUE(whole);
  const Chunks ranged = cut(fs, dir / "f", data.size(), pool);
  ASSERT_TRUE(ranged);
  ASSERT_EQ(ranged->size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i) {
    EXPECT_EQ((*ranged)[i].offset, (*whole)[i].offset);
    EXPECT_EQ((*ranged)[i].hash, (*whole)[i].hash);
  }
  EXPECT_FALSE(cut(fs, dir / "f", data.size() - 1, pool));
  EXPECT_FALSE(cut(fs, dir / "missing", data.size(), pool));
}

}  // namespace
