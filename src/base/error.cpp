/*
 * Composes error texts and compares root codes. The text and the std::error_code travel side by
 * side: wrapping extends the text only, and Is looks at the code only, so rewording a message
 * never changes what callers detect.
 */
#include "base/error.h"

#include <cstring>

namespace kest {

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + message_.size());
  text.append(context);
  text.append(": ");
  text.append(message_);
  return Error(std::move(text), code_);
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // Lowers a leading capital unless a second one follows: "No such file" becomes "no such file",
  // while a text that starts with an acronym keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error OSError(std::string_view op, std::string_view path, int err) {
  return OSError(op, path, std::error_code(err, std::generic_category()));
}

Error OSError(std::string_view op, std::string_view path, std::error_code code) {
  std::string text;
  if (!op.empty()) {
    text.append(op);
    text.push_back(' ');
  }
  if (!path.empty()) {
    text.append(path);
    text.append(": ");
  } else if (!op.empty()) {
    // Without a path the space after op gives way to the colon: "rename " becomes "rename: ".
    text.pop_back();
    text.append(": ");
  }
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    text.append(ErrnoText(code.value()));
  } else {
    text.append(code.message());
  }
  return Error(std::move(text), code);
}

bool Is(const Error& e, std::errc cond) {
  auto c = e.code();
  // An empty code matches no condition.
  if (!c) return false;
  // Both categories carry errno values here, so the numbers are compared directly.
  if (c.category() == std::generic_category() || c.category() == std::system_category()) {
    return c.value() == static_cast<int>(cond);
  }
  // WindowsErrorCategory defines no mapping to generic conditions, so its codes match no
  // std::errc; test them with the error_code overload.
  return c == std::make_error_condition(cond);
}

bool Is(const Error& e, std::error_code code) { return e.code() == code; }

namespace {
class WindowsErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    switch (code) {
      case 2: return "The system cannot find the file specified.";
      case 5: return "Access is denied.";
      case 32: return "The process cannot access the file because it is being used by another process.";
      case 33: return "The process cannot access the file because another process has locked a portion of the file.";
      case 80: return "The file exists.";
      default: return "Windows error " + std::to_string(code);
    }
  }
};
}  // namespace

const std::error_category& WindowsCategory() {
  // Categories compare by address, so every caller must get this same object.
  static const WindowsErrorCategory category;
  return category;
}

}  // namespace kest
