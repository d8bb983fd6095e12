/*
 * Keeps a map from URL to serial in a JSON file, where raise() lets a serial only grow. highest()
 * and raise() both read the whole file anew through read(), so nothing is cached between calls,
 * and raise() writes the whole map back. A missing file counts as an empty map, while an unusable
 * one stops both.
 */
#include "update/accepted_serials.h"

#include "reflection/json.h"
#include "util/random.h"

using brelin::filesystem::path;

namespace update {

namespace {

struct SerialsDocument : reflection::ReflectedStruct {
  std::map<std::string, unsigned long long> serials;  // product-manifest URL -> serial
  static void reflect(reflection::StructBuilder<SerialsDocument>& b) { b.field(&SerialsDocument::serials, "serials"); }
};

}  // namespace

AcceptedSerials::AcceptedSerials(const brelin::filesystem::base_filesystem& fs, path folder, const char* name)
    : name_(name), fs_(fs), folder_(std::move(folder)), file_(folder_ / name) {}

std::optional<std::map<std::string, unsigned long long>> AcceptedSerials::read(std::string& problem,
                                                                               std::error_code& ec) const {
  problem.clear();
  const std::string text = fs_.read_regular_file(file_, maxFileSize, true, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    // A missing file is the normal first state, so its error must not reach the caller of raise().
    ec.clear();
    return std::map<std::string, unsigned long long>{};
  }
  if (ec) {
    problem = brelin::filesystem::describe_refusal(ec);
    if (ec == std::errc::file_too_large) problem += " (" + std::to_string(maxFileSize) + " bytes)";
    return std::nullopt;
  }
  reflection::json::ParseRootContext context(name_);
  SerialsDocument document;
  reflection::json::fromString(document, text, context);
  if (context.hasErrors()) {
    problem = "it is not a document of accepted serials";
    // raise() drops the problem text, so its caller learns of a malformed file only through this
    // code.
    ec = std::make_error_code(std::errc::bad_message);
    return std::nullopt;
  }
  return document.serials;
}

std::optional<unsigned long long> AcceptedSerials::highest(const std::string& url, std::string& problem) const {
  std::error_code ec;
  const auto serials = read(problem, ec);
  if (!serials) return std::nullopt;
  const auto found = serials->find(url);
  return found == serials->end() ? 0 : found->second;
}

bool AcceptedSerials::raise(const std::string& url, unsigned long long serial, std::error_code& ec) const {
  std::string problem;
  auto serials = read(problem, ec);
  if (!serials) return false;
  SerialsDocument document;
  document.serials = std::move(*serials);
  // An unknown URL is entered here with 0. With 7 recorded, raising to 5 or 7 returns true without
  // a write, and raising to 9 replaces the file.
  unsigned long long& recorded = document.serials[url];
  if (recorded >= serial) return true;
  recorded = serial;
  const std::string text = reflection::json::toStyledText(reflection::json::serialize(document)) + "\n";

  // A name of its own, so that a second process writing at the same time never shares it.
  const path temporary = folder_ / (std::string(name_) + "." + util::generateHex(6) + ".tmp");
  return fs_.replace_file(file_, temporary, text, ec);
}

}  // namespace update
