// tessel: the publisher. Turns folders into releases of a static distribution tree and
// edits its product manifests; any web server, CDN or object store serves the tree as it is.
//   tessel release DIR --out DIST --base-url URL [--lzma auto|always|never]
//   tessel publish DIST --component NAME --version V --manifest URL|FILE [--base-url URL]
//                       [--channel C] [--group G] [--progress P]
//   tessel verify DIST
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "publisher.h"

namespace {

int usage() {
  std::cerr << "usage: tessel release DIR --out DIST --base-url URL [--lzma auto|always|never]\n"
               "       tessel publish DIST --component NAME --version V --manifest URL|FILE [--base-url URL]\n"
               "                          [--channel C] [--group G] [--progress P]\n"
               "       tessel verify DIST\n";
  return 2;
}

// "--name value" pairs after the positional argument; false on a stray word.
bool options(int argc, char** argv, int from, std::map<std::string, std::string>& out) {
  for (int i = from; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return false;
    out[name.substr(2)] = argv[i + 1];
  }
  return true;
}

bool number(const std::string& text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> o;
  if (!options(argc, argv, 3, o)) return usage();

  if (command == "release") {
    ReleaseOptions r{argv[2], o["out"], o["base-url"], LzmaMode::Auto};
    while (!r.baseUrl.empty() && r.baseUrl.back() == '/') r.baseUrl.pop_back();
    if (r.dist.empty() || r.baseUrl.empty()) return usage();
    const std::string lzma = o.count("lzma") ? o["lzma"] : "auto";
    if (lzma == "always") {
      r.lzma = LzmaMode::Always;
    } else if (lzma == "never") {
      r.lzma = LzmaMode::Never;
    } else if (lzma != "auto") {
      return usage();
    }
    return releaseFolder(r);
  }
  if (command == "publish") {
    PublishOptions p;
    p.dist = argv[2];
    p.component = o["component"];
    p.version = o["version"];
    p.manifest = o["manifest"];
    p.baseUrl = o["base-url"];
    if (o.count("channel")) p.channel = o["channel"];
    long long n = 0;
    if (o.count("group")) {
      if (!number(o["group"], n) || n < 0 || n > 0xFFFFFFFFLL) return usage();
      p.group = static_cast<unsigned int>(n);
    }
    if (o.count("progress")) {
      if (!number(o["progress"], n) || n < 0 || n > 100) return usage();
      p.progress = static_cast<int>(n);
    }
    if (p.manifest.empty()) return usage();
    return publishRelease(p);
  }
  if (command == "verify" && argc == 3) return verifyTree(argv[2]);
  return usage();
}
