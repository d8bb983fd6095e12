// Reads a release manifest as an update does (parse, check, build the release model, plan the
// update of an empty folder) and prints the time each step took and the peak resident memory.
//   bench_manifest [--read-only] FILE [RUNS]   read (and plan) FILE RUNS times (default 1)
//   bench_manifest --make N FILE               write a manifest of N files, as the publisher would
//   bench_manifest --shape SHAPE BYTES FILE    write a manifest of about BYTES in one of the shapes
//                                              that stress a reader: normal (as --make), deep (every
//                                              file 64 names deep, one-letter folders), wide (every
//                                              file in one folder), padded (a normal manifest of an
//                                              eighth of the size, blanks between its entries),
//                                              folders (every file below 63 folders of its own,
//                                              a million folders at most), one-deep-path (a
//                                              single path of 8,000 names)
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "codec/sha1.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"

namespace {

std::string peakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return "?";
}

// 20 folders of N/20 files each, every tenth with an LZMA copy; compact JSON, keys in the
// order the publisher writes them.
int make(std::size_t n, const std::string& file) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < n; ++i)
    keys.emplace_back("d" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin", i);
  std::sort(keys.begin(), keys.end());
  std::ofstream out(file, std::ios::binary);
  out << "{\"files\":{";
  for (const auto& [key, i] : keys) {
    const std::string sha = sha1(std::to_string(i));
    out << (&key == &keys.front().first ? "" : ",") << "\"" << key << "\":{\"downloads\":{";
    if (i % 10 == 0) {
      out << "\"lzma\":{\"sha1\":\"" << sha1(sha) << "\",\"size\":1200,\"url\":\"http://127.0.0.1:8080/blobs/" << sha
          << ".lzma\"},";
    }
    out << "\"raw\":{\"sha1\":\"" << sha << "\",\"size\":4096,\"url\":\"http://127.0.0.1:8080/blobs/" << sha
        << "\"}},\"executable\":false,\"type\":\"File\"}";
  }
  out << "}}";
  return out ? 0 : 1;
}

// One file entry of a manifest, its key given.
std::string entry(const std::string& key, std::size_t i) {
  const std::string sha = sha1(std::to_string(i));
  return "\"" + key + "\":{\"downloads\":{\"raw\":{\"sha1\":\"" + sha +
         "\",\"size\":4096,\"url\":\"http://127.0.0.1:8080/blobs/" + sha +
         "\"}},\"executable\":false,\"type\":\"File\"}";
}

// Entries made by `key` until the manifest has about `bytes`, with `gap` between them.
int shaped(std::size_t bytes, const std::string& file, const std::function<std::string(std::size_t)>& key,
           const std::string& gap = "") {
  std::vector<std::string> keys;
  std::size_t size = 12;
  for (std::size_t i = 0; size < bytes; ++i) {
    keys.push_back(key(i));
    size += entry(keys.back(), i).size() + 1 + gap.size();
  }
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::ofstream out(file, std::ios::binary);
  out << "{\"files\":{";
  for (std::size_t n = 0; n < order.size(); ++n) out << (n == 0 ? "" : "," + gap) << entry(keys[order[n]], order[n]);
  out << "}}";
  return out ? 0 : 1;
}

int makeShape(const std::string& shape, std::size_t bytes, const std::string& file) {
  if (shape == "normal")
    return shaped(bytes, file,
                  [](std::size_t i) { return "d" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin"; });
  if (shape == "deep") {
    // 20 chains of 63 one-letter folders, the files at their ends.
    return shaped(bytes, file, [](std::size_t i) {
      std::string key = "d" + std::to_string(i % 20);
      for (int level = 1; level < 63; ++level) key += "/" + std::string(1, static_cast<char>('a' + level % 26));
      return key + "/f" + std::to_string(i);
    });
  }
  if (shape == "wide") return shaped(bytes, file, [](std::size_t i) { return "file" + std::to_string(i) + ".bin"; });
  if (shape == "padded") {
    return shaped(
        bytes, file, [](std::size_t i) { return "d" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin"; },
        std::string(1600, ' '));
  }
  if (shape == "folders") {
    // Every file at the end of 63 folders of its own: as many folders as a manifest of this
    // size can name, up to the million a release may have.
    return shaped(std::min<std::size_t>(bytes, 3'300'000), file, [](std::size_t i) {
      std::string key = std::to_string(i);
      for (int level = 1; level < 63; ++level) key += "/d";
      return key + "/f";
    });
  }
  if (shape == "one-deep-path") {
    std::string key = "a";
    for (int i = 1; i < 8000; ++i) key += "/a";
    std::ofstream out(file, std::ios::binary);
    out << "{\"files\":{" << entry(key, 0) << "}}";
    return out ? 0 : 1;
  }
  std::cerr << "unknown shape " << shape << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make") return make(std::stoul(argv[2]), argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--shape") return makeShape(argv[2], std::stoul(argv[3]), argv[4]);
  const bool plans = argc < 2 || std::string(argv[1]) != "--read-only";
  const int first = plans ? 1 : 2;
  if (argc - first != 1 && argc - first != 2) {
    std::cerr << "usage: bench_manifest [--read-only] FILE [RUNS] | bench_manifest --make N FILE\n";
    return 2;
  }
  tessel::init();
  std::ifstream in(argv[first], std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const int runs = argc - first == 2 ? std::stoi(argv[first + 1]) : 1;
  const tessel::release empty = [] {
    tessel::release r;
    r.valid = true;
    r.directories.insert({});
    return r;
  }();
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  double bestRead = 0;
  double bestPlan = 0;
  std::size_t files = 0;
  std::size_t operations = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const tessel::release target = tessel::release::fromTesselManifestContents(text);
    const double read = since(start);
    const auto planned = Clock::now();
    const tessel::update_solution plan =
        plans ? tessel::computeUpdateSolution(brelin::filesystem::path::fromUnixyPath("/s"), empty, target)
              : tessel::update_solution{};
    const double planning = since(planned);
    if (!target.valid) {
      std::cerr << "the manifest was refused\n";
      return 1;
    }
    bestRead = i == 0 ? read : std::min(bestRead, read);
    bestPlan = i == 0 ? planning : std::min(bestPlan, planning);
    files = target.files.size();
    operations = plan.operations.size();
  }
  std::cout << files << " files, " << operations << " operations, " << text.size() << " bytes: read " << bestRead
            << " s, plan " << bestPlan << " s (best of " << runs << "), peak resident" << peakResident() << "\n";
  return 0;
}
