#include "base/toml_depth.h"

#include <string>
#include <vector>

namespace kest {

namespace {

// What the scan expects next.
enum class Expect {
  LineStart,   // top level, start of a line: a header or a key
  Header,      // inside "[ … ]" or "[[ … ]]"
  Key,         // a key, up to its '='
  Value,       // a value
  AfterValue,  // inside an array or inline table, after a value: ',' or its end
  Rest,        // the rest of a line whose statement is complete
};

// The index just past the string whose opening quote is at i; line counts the line
// feeds it holds. A single-line string that meets a line feed ends before it (the
// library reports that).
std::size_t skipString(std::string_view t, std::size_t i, std::size_t& line) {
  const char quote = t[i];
  const bool escapes = quote == '"';
  const std::string_view triple = escapes ? R"(""")" : "'''";
  const bool multi = t.substr(i, 3) == triple;
  std::size_t j = i + (multi ? 3 : 1);
  while (j < t.size()) {
    const char c = t[j];
    if (escapes && c == '\\') {
      if (j + 1 < t.size() && t[j + 1] == '\n') ++line;
      j += 2;
      continue;
    }
    if (c == '\n') {
      if (!multi) return j;
      ++line;
    } else if (c == quote) {
      if (!multi) return j + 1;
      if (t.substr(j, 3) == triple) {
        j += 3;
        // Up to two more quotes belong to the text: the string ends at the last three.
        for (int k = 0; k < 2 && j < t.size() && t[j] == quote; ++k) ++j;
        return j;
      }
    }
    ++j;
  }
  return j;
}

}  // namespace

Status CheckTomlDepth(std::string_view t, std::size_t maxDepth) {
  // An open array or inline table, and the depth of the node it is.
  struct Frame {
    bool table;
    std::size_t depth;
  };
  std::vector<Frame> frames;
  Expect expect = Expect::LineStart;
  std::size_t line = 1;
  std::size_t headerDepth = 0;  // the table the current header opened
  std::size_t parts = 0;        // parts of the header or key being read
  bool arrayHeader = false;
  std::size_t valueDepth = 0;  // the node the next value becomes

  auto tooDeep = [&] {
    return Fail("line " + std::to_string(line) + ": keys and tables nest more than " + std::to_string(maxDepth) +
                " levels deep");
  };
  auto valueDone = [&] { expect = frames.empty() ? Expect::Rest : Expect::AfterValue; };
  auto startKey = [&] {
    expect = Expect::Key;
    parts = 1;
  };

  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\n') {
      ++line;
      ++i;
      if (frames.empty()) expect = Expect::LineStart;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      i = t.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A quoted key part, or a string value.
      i = skipString(t, i, line);
      if (expect == Expect::LineStart) startKey();
      if (expect == Expect::Value) valueDone();
      continue;
    }
    switch (expect) {
      case Expect::LineStart:
        if (c == '[') {
          arrayHeader = i + 1 < t.size() && t[i + 1] == '[';
          i += arrayHeader ? 2 : 1;
          expect = Expect::Header;
          parts = 1;
        } else {
          startKey();  // this character is the key's first
        }
        continue;
      case Expect::Header:
        if (c == '.') {
          ++parts;
        } else if (c == ']') {
          // An array of tables is one level more than its name.
          headerDepth = parts + (arrayHeader ? 1 : 0);
          if (headerDepth > maxDepth) return tooDeep();
          expect = Expect::Rest;
        }
        ++i;
        continue;
      case Expect::Key:
        if (c == '.') {
          ++parts;
        } else if (c == '=') {
          valueDepth = (frames.empty() ? headerDepth : frames.back().depth) + parts;
          if (valueDepth > maxDepth) return tooDeep();
          expect = Expect::Value;
        } else if (c == '}' && !frames.empty()) {
          frames.pop_back();  // "{}" or "{ a = 1, }"
          valueDone();
        }
        ++i;
        continue;
      case Expect::Value:
        if (c == '{' || c == '[') {
          frames.push_back({c == '{', valueDepth});
          if (c == '{') {
            startKey();
          } else {
            valueDepth = frames.back().depth + 1;
            if (valueDepth > maxDepth) return tooDeep();
          }
          ++i;
        } else if (c == ']' && !frames.empty()) {
          frames.pop_back();  // "[]" or "[1, ]"
          valueDone();
          ++i;
        } else {
          // A bare value (number, boolean, date) up to the next delimiter.
          while (i < t.size() && std::string_view(" \t\r\n,]}#").find(t[i]) == std::string_view::npos) ++i;
          valueDone();
        }
        continue;
      case Expect::AfterValue:
        if (c == ',') {
          if (frames.back().table) {
            startKey();
          } else {
            valueDepth = frames.back().depth + 1;
            expect = Expect::Value;
          }
        } else if (c == ']' || c == '}') {
          frames.pop_back();
          valueDone();
        }
        ++i;
        continue;
      case Expect::Rest:
        ++i;
        continue;
    }
  }
  return {};
}

}  // namespace kest
