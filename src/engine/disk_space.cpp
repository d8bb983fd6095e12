/*
 * Rounds file sizes up to whole blocks and compares a byte count with the space a filesystem
 * reports, logging each refusal.
 */
#include "engine/disk_space.h"

#include "log/log_stream.h"
#include "report/streams.h"

namespace engine {

namespace {

constexpr std::uint64_t block = 4096;
constexpr std::uint64_t megabyte = 1000 * 1000;

}  // namespace

// Adding 4095 before the division rounds up: 1 gives 4096, 4096 stays 4096, 4097 gives 8192, and
// an empty file counts 0.
std::uint64_t onDisk(std::uint64_t size) { return (size + block - 1) / block * block; }

bool enoughSpace(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& where,
                 std::uint64_t bytes, const brelin::filesystem::path& folder, std::uint64_t* available) {
  std::error_code ec;
  const brelin::filesystem::space_info space = fs.space(where, ec);
  if (ec || !space.valid || space.available >= bytes) return true;
  if (available != nullptr) *available = space.available;
  // Needed rounds up and free rounds down: 1,500,000 against 1,400,000 reads 2 MB and 1 MB.
  REPORT_CRUMB(Update, Error) << "Not enough disk space to update " << folder << ": "
                              << (bytes + megabyte - 1) / megabyte << " MB needed, " << space.available / megabyte
                              << " MB free";
  return false;
}

}  // namespace engine
