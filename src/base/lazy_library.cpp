#include "base/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kest {

void LazyLibrary::Declare(LazySymbolBase& symbol) {
  symbol.next_ = declared_;
  declared_ = &symbol;
}

Status LazyLibrary::Open() {
  std::call_once(once_, [this] {
    // Its names serve only the look-ups below, never another library's; its
    // functions are bound as they are first called, as a linked library's are.
    handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* e = ::dlerror();
      std::snprintf(why_, sizeof why_, "%s", e != nullptr ? e : "cannot be opened");
      return;
    }
    // A library of the right name can still be a version without a function kest
    // calls: that is found now, as the library's error, not by the call, which
    // cannot fail.
    for (LazySymbolBase* s = declared_; s != nullptr; s = s->next_) {
      ::dlerror();
      void* f = ::dlsym(handle_, s->name_);
      if (f == nullptr) {
        const char* e = ::dlerror();
        std::snprintf(why_, sizeof why_, "%s", e != nullptr ? e : "");
        if (why_[0] == '\0') std::snprintf(why_, sizeof why_, "undefined symbol: %s", s->name_);
        return;
      }
      s->fn_.store(f, std::memory_order_release);
    }
    complete_ = true;
  });
  if (complete_) return {};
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
