// Choosing the reader for an import, the value helpers the readers share, and the
// import into a project.
#include "imports/import.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/quote.h"
#include "base/text.h"

namespace kest::imports {

using archive::Conversation;
using archive::WriteResult;
using archive::mergeInto;
using archive::normalizeCollection;

namespace {

// Seconds from 1970-01-01 to 10000-01-01 UTC: times at or past it cannot be written
// as RFC 3339, so an export that gives one (milliseconds taken for seconds, say)
// gets an unset time instead of an archive that cannot be saved.
constexpr double kFirstUnixSecondPastYear9999 = 253402300800.0;

std::string_view extensionOf(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool leapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// "2006-01-02 15:04:05", hour of one or two digits, an optional fraction after the
// seconds, nothing else; read as UTC.
bool parseSpaced(std::string_view s, Time& out) {
  int year, month, day, hour, minute, second;
  if (!digitsAt(s, 0, 4, year) || s.size() < 5 || s[4] != '-') return false;
  if (!digitsAt(s, 5, 2, month) || s.size() < 8 || s[7] != '-') return false;
  if (!digitsAt(s, 8, 2, day) || s.size() < 11 || s[10] != ' ') return false;
  std::size_t pos = 11;
  if (digitsAt(s, pos, 2, hour)) {
    pos += 2;
  } else if (digitsAt(s, pos, 1, hour)) {
    pos += 1;
  } else {
    return false;
  }
  if (pos >= s.size() || s[pos] != ':' || !digitsAt(s, pos + 1, 2, minute)) return false;
  pos += 3;
  if (pos >= s.size() || s[pos] != ':' || !digitsAt(s, pos + 1, 2, second)) return false;
  pos += 3;
  int nanos = 0;
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    int scale = 100'000'000;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
  }
  if (pos != s.size()) return false;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(month, year)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  out = Time::FromCivil(year, month, day, hour, minute, second, nanos, 0);
  return true;
}

}  // namespace

Time unixNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || text.empty()) return Time();
  // NaN fails every comparison and lands here too.
  if (!(value > 0) || !(value < kFirstUnixSecondPastYear9999)) return Time();
  const auto seconds = static_cast<std::int64_t>(value);
  const auto nanos = static_cast<std::int64_t>((value - static_cast<double>(seconds)) * 1e9);
  return Time::FromUnix(seconds, nanos);
}

Time parseTime(std::string_view text) {
  if (text.empty()) return Time();
  Time t;
  if (auto parsed = ParseRFC3339(text)) {
    t = parsed->UTC();
  } else if (!parseSpaced(text, t)) {
    return Time();
  }
  // An offset can push a time at either end of the calendar into a year that RFC
  // 3339 cannot write; such a time is as good as unset.
  if (t.Year() < 0 || t.Year() > 9999) return Time();
  return t;
}

// Evaluated with an explicit stack: exports nest as deep as the JSON reader allows,
// far deeper than a recursive walk's stack would survive.
std::string extractAny(const JsonValue& value) {
  static constexpr std::string_view kObjectKeys[] = {"text", "content", "caption", "title"};
  struct Frame {
    explicit Frame(const JsonValue* v) : value(v) {}
    const JsonValue* value;
    std::size_t next = 0;  // next item of an array, next key of an object
    std::string out;
    bool first = true;
  };
  std::vector<Frame> stack;
  stack.emplace_back(&value);
  std::string result;
  bool haveResult = false;  // result holds the text of the frame just popped

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (haveResult) {
      haveResult = false;
      const std::string_view trimmed = TrimSpace(result);
      if (f.value->IsArray()) {
        if (!trimmed.empty()) {
          if (!f.first) f.out.push_back('\n');
          f.first = false;
          f.out.append(trimmed);
        }
      } else if (!trimmed.empty()) {  // object: the first key with text wins
        result = std::string(trimmed);
        haveResult = true;
        stack.pop_back();
        continue;
      }
    }
    const JsonValue* child = nullptr;
    switch (f.value->Type()) {
      case JsonType::String:
        result = f.value->AsString();
        break;
      case JsonType::Array:
        if (f.next < f.value->Items().size()) child = &f.value->Items()[f.next++];
        else result = std::move(f.out);
        break;
      case JsonType::Object:
        while (child == nullptr && f.next < std::size(kObjectKeys)) child = f.value->FindExact(kObjectKeys[f.next++]);
        if (child == nullptr) result.clear();
        break;
      default:
        result.clear();
        break;
    }
    if (child != nullptr) {
      stack.emplace_back(child);
    } else {
      haveResult = true;
      stack.pop_back();
    }
  }
  return result;
}

Result<std::vector<Conversation>> Import(const std::string& path, std::string_view format) {
  auto input = readImport(path);
  if (!input) return Fail(input.error());
  const std::string_view data = input->Data;
  const std::string& source = input->Source;

  const std::string name = ToLower(format);
  if (name.empty() || name == "auto") {
    if (auto list = importChatGPT(data, source); list && !list->empty()) return list;
    if (auto list = importClaude(data, source); list && !list->empty()) return list;
    const std::string_view ext = extensionOf(source);
    if (EqualFoldASCII(ext, ".md") || EqualFoldASCII(ext, ".txt")) return importText(data, source);
    return Fail("could not recognize export format; use --format chatgpt, claude, or text");
  }
  if (name == "chatgpt" || name == "openai") return importChatGPT(data, source);
  if (name == "claude" || name == "anthropic") return importClaude(data, source);
  if (name == "text" || name == "md" || name == "markdown") return importText(data, source);
  return Fail("unsupported provider " + Quote(format));
}

Result<WriteResult> ImportIntoWorkspace(const std::string& archivePath, const std::string& importPath,
                                        std::string_view format, std::string_view project,
                                        std::string_view workspaceID) {
  const std::string collection = normalizeCollection(project);
  auto imported = Import(importPath, format);
  if (!imported) return Fail(imported.error());
  if (imported->empty()) return Fail("import contained no usable conversations");
  const std::string workspace(TrimSpace(workspaceID));
  for (Conversation& c : *imported) {
    c.Collection = collection;
    c.WorkspaceID = workspace;
  }
  return mergeInto(archivePath, collection, std::move(*imported));
}

}  // namespace kest::imports
