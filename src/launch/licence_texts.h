// The published licence texts of the libraries this program contains, embedded at build
// time from the Debian packages' copyright files.
#pragma once

namespace licence_texts {
extern const char* const libcurl;
extern const char* const openssl;
extern const char* const zlib;
extern const char* const jsoncpp;
extern const char* const lzmaSdk;
extern const char* const libsodium;
extern const char* const utfcpp;
extern const char* const zstd;
extern const char* const gtk;
extern const char* const utfcppVersion;
extern const char* const gtkVersion;
}  // namespace licence_texts
