// Go-style quoting and duration text, the one place each is produced, so that
// messages that show a value or an elapsed time read the same everywhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kest {

// s as a double-quoted literal, like Go's %q / strconv.Quote: printable characters
// as they are; \a \b \f \n \r \t \v; other control bytes below 0x80 as \xNN; other
// non-printable characters as \uXXXX or \UXXXXXXXX (lower-case hex); each ill-formed
// byte as \xNN; `"` and `\` escaped.
std::string Quote(std::string_view s);

// s as a TOML basic string (double quotes): `"` and `\` escaped, \b \t \n \f \r,
// every other character that is not printable (control bytes, DEL, C1, format
// characters) as \uXXXX or \UXXXXXXXX, the rest as it is. Nothing when s is not
// valid UTF-8, which a TOML file cannot hold.
std::optional<std::string> TomlQuote(std::string_view s);

// d like Go's time.Duration.String: "0s", "999ns", "1.5µs", "1.5ms", "1.000000001s",
// "1m30s", "2h0m0s", with a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kest
