#include "base/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kest {

Status LazyLibrary::Open() {
  std::call_once(once_, [this] {
    // Its names serve only the look-ups below, never another library's; its
    // functions are bound as they are first called, as a linked library's are.
    handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* e = ::dlerror();
      std::snprintf(why_, sizeof why_, "%s", e != nullptr ? e : "cannot be opened");
    }
  });
  if (handle_ != nullptr) return {};
  // The loader's message mostly begins with the name itself; say it once.
  std::string_view why = why_;
  const std::string_view soname = soname_;
  if (why.starts_with(soname) && why.substr(soname.size()).starts_with(": ")) why.remove_prefix(soname.size() + 2);
  return Fail("cannot load " + std::string(soname) + ": " + std::string(why));
}

void* LazyLibrary::Symbol(const char* name) {
  const bool opened = Open().has_value();
  void* f = opened ? ::dlsym(handle_, name) : nullptr;
  if (f != nullptr) return f;
  const char* why = opened ? ::dlerror() : why_;
  std::fprintf(stderr, "kest: cannot load %s from %s: %s\n", name, soname_, why != nullptr ? why : "not found");
  std::_Exit(127);
}

}  // namespace kest
