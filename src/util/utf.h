// Conversion between UTF-8 narrow strings and wide strings holding UTF-16 code units.
// Unchecked: well-formed input round-trips; malformed input gives bounded, unspecified output.
#pragma once

#include <string>

namespace brelin::platform {

std::string narrow(const std::wstring& wide);
std::wstring widen(const std::string& utf8);

}  // namespace brelin::platform
