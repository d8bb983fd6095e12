// A shared library opened with the system's dynamic loader (RTLD_NOW | RTLD_LOCAL), with
// its functions looked up by name. Movable, not copyable; closed by the destructor.
#pragma once

#include <memory>

#include "fs/path.h"

class PluginLibrary {
 public:
  explicit PluginLibrary(const brelin::filesystem::path& file);
  PluginLibrary(PluginLibrary&&) noexcept;
  PluginLibrary& operator=(PluginLibrary&&) noexcept;
  ~PluginLibrary();

  bool loaded() const;
  // The address of the exported function, or null (also when not loaded).
  void* getSymbol(const char* name) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};
