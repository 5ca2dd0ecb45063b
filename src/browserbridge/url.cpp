#include "browserbridge/url.h"

#include "base/text.h"
#include "archive/web_apps.h"

namespace kest::browserbridge {
namespace {

// The parts of an absolute URL that canonical looks at. Parsing follows the
// generic syntax (RFC 3986) the way common URL libraries apply it: the fragment is
// cut at the first '#', the query at the first '?', the authority runs from "//" to
// the next '/', user information ends at its last '@'; percent escapes must be
// well formed, and a host may hold only its allowed ASCII characters (escapes in a
// host only for non-ASCII bytes).
struct ParsedURL {
  std::string scheme;  // lower-cased
  bool hasUser = false;
  std::string host;  // decoded, port included
  std::string path;  // decoded
};

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII characters a host may carry unescaped.
bool hostChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

Result<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return Fail("invalid URL escape");
      }
      // A host may escape only bytes outside ASCII (and the percent sign itself).
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return Fail("invalid URL escape");
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
      return Fail("invalid character in host name");
    }
    out.push_back(c);
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return Fail("invalid port after host");
    // An IP literal is never a web app's host; keep it as written.
    return std::string(host);
  }
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return Fail("invalid port after host");
  }
  return unescape(host, true);
}

// The scheme, when the text starts with one: a letter, then letters, digits, '+',
// '-' or '.', then ':'.
std::string_view schemeOf(std::string_view s, std::string_view& rest) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':' && i > 0) {
      rest = s.substr(i + 1);
      return s.substr(0, i);
    }
    break;
  }
  rest = s;
  return {};
}

Result<ParsedURL> parseURL(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("invalid control character in URL");
  }
  std::string_view frag;
  if (std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (auto f = unescape(frag, false); !f) return Fail(f.error());
  if (raw.empty()) return Fail("empty URL");

  ParsedURL u;
  std::string_view rest;
  u.scheme = ToLowerASCII(schemeOf(raw, rest));
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) {
    // No authority: an opaque or relative reference has no host to check.
    if (!rest.starts_with('/')) return u;
  } else {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    u.host = std::move(*host);
    u.hasUser = at != std::string_view::npos;
  }
  auto path = unescape(rest, false);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

bool validIdentity(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<CanonicalURL> canonical(std::string_view url) {
  auto parsed = parseURL(url);
  if (!parsed || parsed->scheme != "https" || parsed->hasUser) {
    return Fail("Unsupported conversation URL");
  }
  for (const archive::WebApp& app : archive::kWebApps) {
    if (parsed->host != app.Host) continue;
    std::string_view path = parsed->path;
    if (!path.starts_with(app.PathPrefix)) return Fail("Open a saved conversation before capturing");
    std::string_view id = path.substr(app.PathPrefix.size());
    if (!validIdentity(id)) return Fail("Invalid conversation identity");
    CanonicalURL out;
    out.Provider = std::string(app.Provider);
    out.URL = "https://" + std::string(app.Host) + std::string(app.PathPrefix) + std::string(id);
    return out;
  }
  return Fail("Only ChatGPT and Claude conversations are supported");
}

}  // namespace kest::browserbridge
