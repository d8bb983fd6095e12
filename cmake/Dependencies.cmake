# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Chunked copies: each chunk one Zstandard frame (src/chunks).
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(CURL REQUIRED)

# The date library: the log test reads the log's time stamps back with it; no program uses it.
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(date_headers INTERFACE)
target_include_directories(date_headers SYSTEM INTERFACE ${DATE_INCLUDE_DIR})

find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
add_library(utfcpp_headers INTERFACE)
target_include_directories(utfcpp_headers SYSTEM INTERFACE ${UTFCPP_INCLUDE_DIR})

# The LZMA SDK as its Debian package ships it, as sources; compiled here without our warning
# flags. The decoder is the launcher's (src/codec); the publisher builds the SDK's encoder
# from the same folder (tools/tessel).
find_path(LZMA_SDK_DIR LzmaDec.c PATHS /usr/include/lzma NO_DEFAULT_PATH REQUIRED)
add_library(lzma_sdk_decoder STATIC ${LZMA_SDK_DIR}/LzmaDec.c)
target_include_directories(lzma_sdk_decoder SYSTEM PUBLIC ${LZMA_SDK_DIR})

# The desktop windows and message boxes (src/ui).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
