// Response header lines and the host of a URL, as requests read them, and bodies as they
// arrive: no more header bytes than the limit are kept, and a handler never receives more
// body bytes than the request allows.
#include <cstdlib>

#include "fuzz_support.h"
#include "net/request.h"
#include "net/transfer.h"

namespace {

class Counting : public brelin::net::NetHandler {
 public:
  bool write(brelin::net::NetRequest*, const char*, std::size_t length) override {
    received += static_cast<std::int64_t>(length);
    return false;
  }
  std::int64_t received = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = fuzzText(data, size);
  brelin::net::NetRequestInternal record{std::make_shared<brelin::net::NetRequest>(text)};
  (void)record.request->getHost();
  for (int i = 0; i < 8; ++i) brelin::net::callbacks::header(text.data(), 1, text.size(), &record);
  std::size_t kept = 0;
  for (const auto& [name, value] : record.request->responseHeaders) kept += name.size() + value.size();
  if (static_cast<std::int64_t>(kept) > brelin::net::maxHeaderBytes) std::abort();

  // The body in pieces the input chooses, against a limit it chooses.
  if (size < 2) return 0;
  auto handler = std::make_shared<Counting>();
  record.request->setHandler(handler);
  record.request->maxBytes = data[0] * 7;
  const std::size_t piece = 1 + data[1] % 31;
  for (std::size_t at = 2; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    if (brelin::net::callbacks::write(text.data() + at, 1, n, &record) != n) break;
  }
  if (handler->received > record.request->maxBytes) std::abort();
  return 0;
}
