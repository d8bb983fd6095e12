#include "update/accepted_serials.h"

#include "reflection/json.h"
#include "util/random.h"

using brelin::filesystem::path;

namespace {

struct SerialsDocument : reflection::ReflectedStruct {
  std::map<std::string, unsigned long long> serials;  // product-manifest URL -> serial
  static void reflect(reflection::StructBuilder<SerialsDocument>& b) { b.field(&SerialsDocument::serials, "serials"); }
};

}  // namespace

AcceptedSerials::AcceptedSerials(const brelin::filesystem::base_filesystem& fs, path folder, const char* name)
    : name_(name), fs_(fs), folder_(std::move(folder)), file_(folder_ / name) {}

std::map<std::string, unsigned long long> AcceptedSerials::read(std::string& problem) const {
  problem.clear();
  std::error_code ec;
  if (!fs_.exists(file_, ec)) {
    if (ec) problem = "it cannot be read: " + ec.message();
    return {};
  }
  brelin::filesystem::file_handle handle = fs_.open_file(file_, "rb", ec);
  if (ec) {
    problem = "it cannot be opened: " + ec.message();
    return {};
  }
  std::string text;
  fs_.read_file(handle, text, maxFileSize + 1, ec);
  std::error_code ignored;
  fs_.close_file(handle, ignored);
  if (ec) {
    problem = "it cannot be read: " + ec.message();
    return {};
  }
  if (text.size() > maxFileSize) {
    problem = "it is larger than " + std::to_string(maxFileSize) + " bytes";
    return {};
  }
  reflection::json::ParseRootContext context(name_);
  SerialsDocument document;
  reflection::json::fromString(document, text, context);
  if (context.hasErrors()) {
    problem = "it is not a document of accepted serials";
    return {};
  }
  return document.serials;
}

unsigned long long AcceptedSerials::highest(const std::string& url, std::string& problem) const {
  const auto serials = read(problem);
  const auto found = serials.find(url);
  return found == serials.end() ? 0 : found->second;
}

bool AcceptedSerials::raise(const std::string& url, unsigned long long serial, std::error_code& ec) const {
  ec.clear();
  std::string problem;
  SerialsDocument document;
  document.serials = read(problem);
  unsigned long long& recorded = document.serials[url];
  if (recorded >= serial && problem.empty()) return true;
  if (recorded < serial) recorded = serial;
  const std::string text = reflection::json::toStyledText(reflection::json::serialize(document)) + "\n";

  // A name of its own, so that a second process writing at the same time never shares it.
  const path temporary = folder_ / (std::string(name_) + "." + util::generateHex(6) + ".tmp");
  brelin::filesystem::file_handle handle = fs_.create_file(temporary, false, ec);
  if (ec) return false;
  fs_.write_file(handle, text, ec);
  std::error_code closeError;
  fs_.close_file(handle, closeError);
  if (!ec) ec = closeError;
  if (!ec) fs_.rename(temporary, file_, ec);
  if (ec) {
    std::error_code ignored;
    fs_.remove(temporary, ignored);
    return false;
  }
  return true;
}
