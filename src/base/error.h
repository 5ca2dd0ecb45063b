// Errors as values: an Error is a message chain ("reading memory store: open /x:
// no such file or directory") that keeps the root cause's std::error_code so that
// callers can ask what went wrong underneath any number of wrappers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kest {

class Error {
 public:
  // A condition without an underlying code.
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code)
      : message_(std::move(message)), code_(code) {}

  // The whole text, outermost context first.
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  // The root cause's code (empty when the root is a plain condition).
  std::error_code code() const { return code_; }

  // "<context>: <this error>", keeping the root code.
  Error Wrap(std::string_view context) const;
  // A new text that already includes the cause's text somewhere, keeping the code.
  Error Rewrite(std::string message) const { return Error(std::move(message), code_); }

  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
  std::error_code code_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// An OS failure of an operation on a path, worded like "open /x: no such file or
// directory". An empty op or path is left out.
Error OSError(std::string_view op, std::string_view path, int err);
Error OSError(std::string_view op, std::string_view path, std::error_code code);

// The text the system gives for an errno, lower-case first letter ("no such file or
// directory"), never through a locale.
std::string ErrnoText(int err);

// True when the error's root code equals the condition or code.
bool Is(const Error& e, std::errc cond);
bool Is(const Error& e, std::error_code code);
inline bool Is(const Status& s, std::errc cond) { return !s && Is(s.error(), cond); }

// Windows system error codes carried as values, so rules written for them can be
// exercised on Linux. Nothing on Linux produces them.
const std::error_category& WindowsCategory();
inline std::error_code WindowsError(int code) { return std::error_code(code, WindowsCategory()); }

}  // namespace kest
