// Shared libraries opened the first time one of their functions is called.
//
// Every library an executable links is loaded and relocated before main, and kest
// links some big ones that only a few commands use: libcurl (the agent's
// requests), cairo (the PDF export), libsecret (the stored API key), libgit2
// (snapshots) and libzip (ZIP imports), with some sixty libraries they need in
// turn. Loading them costs
// every kest process about 25 ms, a memory search or an MCP call included. A
// package that uses such a library declares its functions with
// KEST_LAZY_FUNCTION in its own namespace, where they stand in for the
// library's: the calls read as before, and the library is opened on the first.
//
// A library can be missing where kest runs, or be there in a version that lacks
// a function kest calls, and then no call of that function can go anywhere. So
// opening a library also looks up every function declared for it, and each
// package calls Open() at the entry points of the operations that use the
// library and fails them with its error before any such call; a command that
// cannot start without a library opens it before it takes the terminal or
// starts work.
#pragma once

#include <atomic>
#include <mutex>

#include "base/error.h"

namespace kest {

class LazySymbolBase;

class LazyLibrary {
 public:
  // soname: the name the dynamic loader knows it by ("libcurl.so.4").
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library and looks up every function declared for it, the first
  // call only; every call gives the first one's answer. The error names the
  // library and what the loader said: "cannot load libzip.so.4: cannot open
  // shared object file: No such file or directory", or, for a library that
  // lacks a function, "cannot load libzip.so.4: /usr/lib/libzip.so.4: undefined
  // symbol: zip_fdopen".
  Status Open();

  // The address of the function name. Callers have opened the library (Open),
  // which looked up the functions declared for it; should they not have, it is
  // opened here. Since a call cannot fail, a library or a function that is
  // missing here ends kest with a message naming them: only a caller that
  // skipped Open gets there.
  void* Symbol(const char* name);

  // Adds a function for Open to look up. Only while the program starts (each
  // KEST_LAZY_FUNCTION adds its own), before anything opens the library.
  void Declare(LazySymbolBase& symbol);

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  bool complete_ = false;               // opened, and every declared function found
  LazySymbolBase* declared_ = nullptr;  // the functions declared for it, a list
  char why_[512] = {};                  // the loader's message when it did not open
};

// One function of a LazyLibrary: its address, once looked up.
class LazySymbolBase {
 public:
  constexpr LazySymbolBase(LazyLibrary& library, const char* name) : library_(&library), name_(name) {}
  LazySymbolBase(const LazySymbolBase&) = delete;
  LazySymbolBase& operator=(const LazySymbolBase&) = delete;

 protected:
  void* address() const {
    void* f = fn_.load(std::memory_order_acquire);
    if (f == nullptr) {
      f = library_->Symbol(name_);
      fn_.store(f, std::memory_order_release);
    }
    return f;
  }

 private:
  friend class LazyLibrary;
  LazyLibrary* library_;
  const char* name_;
  LazySymbolBase* next_ = nullptr;  // the next function declared for the library
  mutable std::atomic<void*> fn_{nullptr};
};

// The address of one function of a LazyLibrary, looked up when the library is
// opened (or on first use).
template <typename Pointer>
class LazySymbol : public LazySymbolBase {
 public:
  using LazySymbolBase::LazySymbolBase;
  Pointer get() const { return reinterpret_cast<Pointer>(address()); }
};

// Declares a function to its library while the program starts.
struct LazyDeclaration {
  explicit LazyDeclaration(LazySymbolBase& symbol, LazyLibrary& library) { library.Declare(symbol); }
};

// A function of a LazyLibrary, called as the function itself would be. F is its
// type without noexcept (FunctionType below).
template <typename F>
class LazyFunction;

template <typename R, typename... A>
class LazyFunction<R(A...)> : public LazySymbol<R (*)(A...)> {
 public:
  using LazySymbol<R (*)(A...)>::LazySymbol;
  R operator()(A... args) const { return this->get()(args...); }
};

// A C function with a variable argument list (curl_easy_setopt): the extra
// arguments are passed on as the caller gave them.
template <typename R, typename... A>
class LazyFunction<R(A..., ...)> : public LazySymbol<R (*)(A..., ...)> {
 public:
  using LazySymbol<R (*)(A..., ...)>::LazySymbol;
  template <typename... V>
  R operator()(A... args, V... more) const {
    return this->get()(args..., more...);
  }
};

// A C function's type as LazyFunction takes it: C++ headers of C libraries may
// declare their functions noexcept (glibc's do).
template <typename F>
struct FunctionType {
  using type = F;
};
template <typename R, typename... A>
struct FunctionType<R(A...) noexcept> {
  using type = R(A...);
};
template <typename R, typename... A>
struct FunctionType<R(A..., ...) noexcept> {
  using type = R(A..., ...);
};

}  // namespace kest

// Declares, in the enclosing namespace, the C function name (declared by its
// library's header) as a function of library: within that namespace a call
// `name(...)` goes to the library, opened on first use, and opening the library
// looks the function up. No code of the namespace may then take the function's
// address for a C callback; pass name.get(). An attribute of the function's
// declaration (libsecret's NULL sentinel) does not carry over to the stand-in.
#define KEST_LAZY_FUNCTION(library, name)                                                         \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wignored-attributes\"") \
      inline constinit ::kest::LazyFunction<::kest::FunctionType<decltype(::name)>::type> name{library, #name}; \
  _Pragma("GCC diagnostic pop") inline const ::kest::LazyDeclaration kest_lazy_declaration_##name{name, library}
