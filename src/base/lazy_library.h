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
// A library can be missing where kest runs, and then no call of its functions
// can go anywhere. So each package calls Open() at the entry points of the
// operations that use the library and fails them with its error before any
// such call; a command that cannot start without a library opens it before it
// takes the terminal or starts work.
#pragma once

#include <atomic>
#include <mutex>

#include "base/error.h"

namespace kest {

class LazyLibrary {
 public:
  // soname: the name the dynamic loader knows it by ("libcurl.so.4").
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library, the first call only; every call gives the first one's
  // answer. The error names the library: "cannot load libzip.so.4: cannot open
  // shared object file: No such file or directory".
  Status Open();

  // The address of the function name. Callers have opened the library (Open);
  // should they not have, it is opened here. Since a call cannot fail, a library
  // or a function that is missing here ends kest with a message naming them:
  // only a caller that skipped Open, or a library without a function kest was
  // built against, gets there.
  void* Symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  char why_[512] = {};  // the loader's message when the library did not open
};

// The address of one function of a LazyLibrary, looked up on first use.
template <typename Pointer>
class LazySymbol {
 public:
  constexpr LazySymbol(LazyLibrary& library, const char* name) : library_(&library), name_(name) {}
  LazySymbol(const LazySymbol&) = delete;
  LazySymbol& operator=(const LazySymbol&) = delete;

  Pointer get() const {
    Pointer f = fn_.load(std::memory_order_acquire);
    if (f == nullptr) {
      f = reinterpret_cast<Pointer>(library_->Symbol(name_));
      fn_.store(f, std::memory_order_release);
    }
    return f;
  }

 private:
  LazyLibrary* library_;
  const char* name_;
  mutable std::atomic<Pointer> fn_{nullptr};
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
// `name(...)` goes to the library, opened on first use. No code of the namespace
// may then take the function's address for a C callback; pass name.get(). An
// attribute of the function's declaration (libsecret's NULL sentinel) does not
// carry over to the stand-in.
#define KEST_LAZY_FUNCTION(library, name)                                                         \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wignored-attributes\"") \
      inline constinit ::kest::LazyFunction<::kest::FunctionType<decltype(::name)>::type> name{library, #name}; \
  _Pragma("GCC diagnostic pop") static_assert(true)
