#include "base/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kest {

void* LazyLibrary::TryOpen(const char** why) {
  std::call_once(once_, [this] {
    // Its names serve only the look-ups below, never another library's; its
    // functions are bound as they are first called, as a linked library's are.
    handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* e = ::dlerror();
      std::snprintf(why_, sizeof why_, "%s", e != nullptr ? e : "cannot be opened");
    }
  });
  if (why != nullptr) *why = handle_ != nullptr ? nullptr : why_;
  return handle_;
}

void* LazyLibrary::Symbol(const char* name) {
  const char* why = nullptr;
  void* handle = TryOpen(&why);
  void* f = handle != nullptr ? ::dlsym(handle, name) : nullptr;
  if (f != nullptr) return f;
  if (handle != nullptr) why = ::dlerror();
  std::fprintf(stderr, "kest: cannot load %s from %s: %s\n", name, soname_, why != nullptr ? why : "not found");
  std::_Exit(127);
}

}  // namespace kest
