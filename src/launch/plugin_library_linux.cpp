/*
 * Owns one dlopen handle: the constructor opens the file, lookups go through it, and destroying
 * the Handle closes it.
 */
#include <dlfcn.h>

#include "launch/plugin_library.h"

struct PluginLibrary::Handle {
  void* library = nullptr;
  ~Handle() {
    if (library != nullptr) ::dlclose(library);
  }
};

PluginLibrary::PluginLibrary(const brelin::filesystem::path& file) : handle_(std::make_unique<Handle>()) {
  handle_->library = ::dlopen(file.toUnixyPath().c_str(), RTLD_NOW | RTLD_LOCAL);
}

PluginLibrary::PluginLibrary(PluginLibrary&&) noexcept = default;
PluginLibrary& PluginLibrary::operator=(PluginLibrary&&) noexcept = default;
PluginLibrary::~PluginLibrary() = default;

// Two cases give false: handle_ is null after a move, and library is null when dlopen failed.
bool PluginLibrary::loaded() const { return handle_ && handle_->library != nullptr; }

void* PluginLibrary::getSymbol(const char* name) const {
  if (!loaded()) return nullptr;
  return ::dlsym(handle_->library, name);
}
