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
#pragma once

#include <atomic>
#include <mutex>

namespace kest {

class LazyLibrary {
 public:
  // soname: the name the dynamic loader knows it by ("libcurl.so.4").
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of the function name, the library opened on first use. kest was
  // built against the library and cannot go on without it: when the library or
  // the function is missing, kest ends with a message naming them, as the
  // dynamic loader would have ended it at start.
  void* Symbol(const char* name);

  // The library's handle, or the loader's reason for not opening it; for tests.
  void* TryOpen(const char** why);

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
