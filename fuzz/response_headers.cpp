// Response header lines and the host of a URL, as requests read them.
#include "fuzz_support.h"
#include "net/request.h"
#include "net/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = fuzzText(data, size);
  brelin::net::NetRequestInternal record{std::make_shared<brelin::net::NetRequest>(text)};
  (void)record.request->getHost();
  brelin::net::callbacks::header(text.data(), 1, text.size(), &record);
  return 0;
}
