/*
 * Gathers the models a provider offers and prints them as a list. A built-in table gives curated
 * rows, and availableModels merges in what the provider's own endpoint returns when live fetching
 * is allowed. A failed fetch is not fatal, as the curated rows come back with the error beside
 * them and formatModelList shows both. Ids are matched without regard to case, and text from the
 * server has the API key masked when it is read and control characters stripped when it is
 * printed.
 */
#include "config/models.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "engine/http.h"
#include "engine/mask.h"

namespace kest::config {

namespace {

// The views point at string literals, so rows can be copied freely without owning text.
struct curatedRow {
  std::string_view id;
  std::string_view name;
  bool recommended;
};

// Rows stand in the order shown when there is no live list; a merge sorts them again. Custom has
// no entry and gets a placeholder from curatedProviderModels.
const std::map<std::string_view, std::vector<curatedRow>>& curatedTable() {
  static const std::map<std::string_view, std::vector<curatedRow>> table = {
      {"anthropic",
       {{"claude-sonnet-4-6", "Claude Sonnet", true},
        {"claude-opus-4-1", "Claude Opus", true},
        {"claude-haiku-4-5", "Claude Haiku", false}}},
      {"openai",
       {{"gpt-5", "GPT-5", true},
        {"gpt-5-mini", "GPT-5 mini", true},
        {"gpt-4.1", "GPT-4.1", false},
        {"gpt-4.1-mini", "GPT-4.1 mini", false},
        {"gpt-4o", "GPT-4o", false}}},
      {"openrouter",
       {{"anthropic/claude-sonnet-4.5", "Claude Sonnet", true},
        {"anthropic/claude-opus-4.1", "Claude Opus", true},
        {"openai/gpt-5", "GPT-5", true},
        {"google/gemini-2.5-pro", "Gemini 2.5 Pro", true},
        {"deepseek/deepseek-r1", "DeepSeek R1", false},
        {"deepseek/deepseek-chat-v3.1", "DeepSeek Chat V3.1", false},
        {"moonshotai/kimi-k2.7-code", "Kimi K2.7 Code", false}}},
      {"deepseek", {{"deepseek-chat", "DeepSeek Chat", true}, {"deepseek-reasoner", "DeepSeek Reasoner", true}}},
      {"ollama",
       {{"qwen3:4b", "Qwen 3 4B", true},
        {"llama3.1:8b", "Llama 3.1 8B", false},
        {"deepseek-r1:8b", "DeepSeek R1 8B", false},
        {"codellama:7b", "Code Llama 7B", false}}},
  };
  return table;
}

// The whole exchange of the live list, reading the body included.
constexpr auto kLiveFetchDeadline = std::chrono::seconds(8);
// OpenRouter's list is about a megabyte; far more is not a model list.
constexpr std::size_t kMaxModelListBytes = 32 << 20;

// The text padded with blanks to width characters (code points), as printf-style
// widths count them.
std::string padRunes(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = RuneCount(s);
  // The subtraction is unsigned, so without this test a text longer than width would ask for a
  // huge number of blanks.
  if (n < width) out.append(width - n, ' ');
  return out;
}

Error decodeError(std::string_view what) { return Error("decoding model list: " + std::string(what)); }

// A string member of a live entry: absent and null are empty, another kind fails.
Result<std::string> entryString(const JsonValue& entry, std::string_view key) {
  const JsonValue* v = entry.Get(key);
  if (v == nullptr) return std::string();
  if (!v->IsString()) return Fail(decodeError(std::string(key) + " is " + std::string(v->TypeName()) + ", not a string"));
  return v->AsString();
}

}  // namespace

std::vector<modelInfo> curatedProviderModels(std::string_view provider) {
  std::vector<modelInfo> rows;
  const auto& table = curatedTable();
  auto it = table.find(provider);
  if (it == table.end()) {
    // An unlisted provider still yields one row, so the curated list is never empty.
    rows.push_back(modelInfo{"model-id", "Custom model", std::string(provider), "curated", false});
    return rows;
  }
  for (const curatedRow& r : it->second) {
    rows.push_back(modelInfo{std::string(r.id), std::string(r.name), std::string(provider), "curated", r.recommended});
  }
  return rows;
}

// Puts "/models" at the end of the path, not of the whole text, so a query survives:
// "host/v1/?a=b" splits into the path "host/v1/" and the query "?a=b", and comes out as
// "host/v1/models?a=b".
Result<std::string> modelsEndpoint(std::string_view baseURL) {
  std::string_view url = baseURL;
  while (url.ends_with('/')) url.remove_suffix(1);
  for (char c : url) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is
    // signed and being taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("parse " + std::string(url) + ": invalid control character in URL");
    }
  }
  // scheme://authority/path?query#fragment, each part kept as written.
  std::size_t fragmentAt = url.find('#');
  // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to the
  // fragment.
  std::string_view fragment = fragmentAt == std::string_view::npos ? "" : url.substr(fragmentAt);
  std::string_view rest = url.substr(0, std::min(fragmentAt, url.size()));
  std::size_t queryAt = rest.find('?');
  std::string_view query = queryAt == std::string_view::npos ? "" : rest.substr(queryAt);
  rest = rest.substr(0, std::min(queryAt, rest.size()));
  std::size_t pathAt = 0;
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    // The search starts behind "://", whose slashes are not part of the path. With no slash after
    // the host the path is empty and "/models" follows the host directly.
    pathAt = rest.find('/', scheme + 3);
    if (pathAt == std::string_view::npos) pathAt = rest.size();
  } else if (rest.find(':') != std::string_view::npos && rest.find(':') < rest.find('/')) {
    return Fail("parse " + std::string(url) + ": missing host in URL");
  }
  std::string_view prefix = rest.substr(0, pathAt);
  std::string_view path = rest.substr(pathAt);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string out(prefix);
  out += path;
  out += "/models";
  out += query;
  out += fragment;
  return out;
}

// Fetches the live list within one deadline and turns it into sorted rows. Values of the wrong
// kind fail the whole list, while null entries and blank ids are merely skipped.
Result<std::vector<modelInfo>> fetchProviderModels(const Context& ctx, const engineSettings& settings) {
  if (TrimSpace(settings.BaseURL).empty()) return Fail("provider has no base URL");
  auto url = modelsEndpoint(settings.BaseURL);
  if (!url) return Fail(url.error());
  auto [deadlineCtx, release] = Context::WithTimeout(ctx, kLiveFetchDeadline);
  // Calls release on every way out of the function, of which there are many. It holds a reference,
  // so release must be declared before it.
  struct releaseOnExit {
    std::function<void()>& f;
    ~releaseOnExit() { f(); }
  } releaser{release};

  engine::HttpOptions options;
  options.UseProxy = true;  // unlike the providers' streams, the list honours proxy variables
  options.HTTP2 = true;
  engine::HttpClient client(options);
  engine::HttpRequest req;
  req.Method = "GET";
  req.URL = *url;
  // A provider without a key, such as a local ollama, gets no Authorization header at all rather
  // than an empty one.
  if (!settings.APIKey.empty()) req.Headers.push_back({"Authorization", "Bearer " + settings.APIKey});
  req.Headers.push_back({"Accept", "application/json"});
  // Transport and parse errors may quote the request or the response, so the key is masked in
  // their text. The errors made here from a status or a JSON type name carry no such text.
  auto masked = [&](const Error& e) { return e.Rewrite(engine::MaskKey(e.message(), settings.APIKey)); };

  auto resp = client.Do(deadlineCtx, req);
  if (!resp) return Fail(masked(resp.error()));
  const int status = (*resp)->Status();
  if (status < 200 || status > 299) return Fail("live model fetch returned HTTP " + std::to_string(status));
  // The response is closed before the result is examined, so a failed read closes it too.
  auto body = (*resp)->ReadAll(kMaxModelListBytes);
  (*resp)->Close();
  if (!body) return Fail(masked(body.error()));
  auto json = ParseJson(*body);
  if (!json) return Fail(masked(decodeError(json.error().message())));
  std::vector<modelInfo> rows;
  if (json->IsNull()) return rows;  // a null list, like a null "data": no live rows
  if (!json->IsObject()) return Fail(decodeError("expected an object, found " + std::string(json->TypeName())));
  // An object without "data" is not an error and gives an empty list.
  if (const JsonValue* data = json->Get("data")) {
    if (!data->IsArray()) return Fail(decodeError("data is " + std::string(data->TypeName()) + ", not a list"));
    for (const JsonValue& entry : data->Items()) {
      if (entry.IsNull()) continue;
      if (!entry.IsObject()) return Fail(decodeError("an entry is " + std::string(entry.TypeName()) + ", not an object"));
      auto id = entryString(entry, "id");
      if (!id) return Fail(id.error());
      auto name = entryString(entry, "name");
      if (!name) return Fail(name.error());
      std::string_view trimmedID = TrimSpace(*id);
      if (trimmedID.empty()) continue;
      // The server could echo the key in an id or a name, so both are masked before they are kept.
      // Live rows are never marked as recommended.
      rows.push_back(modelInfo{engine::MaskKey(trimmedID, settings.APIKey),
                               engine::MaskKey(TrimSpace(*name), settings.APIKey), settings.Info.name, "live", false});
    }
  }
  sortModels(rows);
  return rows;
}

// The error is returned beside usable rows, not instead of them. Anthropic always gets the curated
// list, because the fetch sends its key as a Bearer token in the OpenAI-compatible way.
std::pair<std::vector<modelInfo>, std::optional<Error>> availableModels(const Context& ctx, bool allowLive,
                                                                        const engineSettings& settings) {
  std::vector<modelInfo> curated = curatedProviderModels(settings.Info.name);
  if (!allowLive || settings.Info.anthropic) return {std::move(curated), std::nullopt};
  auto live = fetchProviderModels(ctx, settings);
  if (!live) return {std::move(curated), live.error()};
  return {mergeModels(curated, *live), std::nullopt};
}

// A curated row also found live keeps its id, name and recommendation and only changes its source;
// one not found live stays as it was. With "gpt-4o" curated and "GPT-4O" and "x" live, the result
// is "gpt-4o" marked live, plus "x".
std::vector<modelInfo> mergeModels(const std::vector<modelInfo>& curated, const std::vector<modelInfo>& live) {
  std::vector<modelInfo> out = curated;
  std::map<std::string, std::size_t> byID;
  for (std::size_t i = 0; i < out.size(); ++i) byID.emplace(ToLower(out[i].ID), i);
  for (const modelInfo& row : live) {
    const std::string key = ToLower(row.ID);
    // The index also holds live rows added earlier in this loop, so an id the server repeats is
    // listed once. Positions stay right because nothing is sorted until the loop ends.
    if (auto it = byID.find(key); it != byID.end()) {
      modelInfo& known = out[it->second];
      known.Source = "live";
      if (known.Name.empty()) known.Name = row.Name;
      continue;
    }
    // The size before push_back is the position the new row is about to take.
    byID.emplace(key, out.size());
    out.push_back(row);
  }
  sortModels(out);
  return out;
}

void sortModels(std::vector<modelInfo>& rows) {
  std::vector<std::pair<std::string, modelInfo>> keyed;
  keyed.reserve(rows.size());
  // Each id is lowered once here instead of in every comparison. The key is computed before the
  // row is moved from, as std::move alone moves nothing.
  for (modelInfo& r : rows) keyed.emplace_back(ToLower(r.ID), std::move(r));
  // Recommended rows come first, then ids in order. Being stable, the sort keeps rows whose ids
  // differ only in case in the order they came.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.Recommended != b.second.Recommended) return a.second.Recommended;
    return a.first < b.first;
  });
  rows.clear();
  for (auto& k : keyed) rows.push_back(std::move(k.second));
}

std::vector<modelInfo> filterModels(const std::vector<modelInfo>& rows, std::string_view query) {
  const std::string q = ToLower(TrimSpace(query));
  if (q.empty()) return rows;
  std::vector<modelInfo> out;
  for (const modelInfo& r : rows) {
    // Id and name are searched as one text with a blank between them, so a query may match in
    // either or run across the two.
    if (ToLower(r.ID + " " + r.Name).find(q) != std::string::npos) out.push_back(r);
  }
  return out;
}

std::string formatModelList(const std::vector<modelInfo>& rows, std::string_view query,
                            const std::optional<Error>& fetchError, const engineSettings& settings) {
  std::string out = "models for " + (settings.Info.label.empty() ? settings.Info.name : settings.Info.label) +
                    " (" + settings.Info.name + ")\n";
  if (!query.empty()) out += "filter: " + display::StripControls(query) + "\n";
  if (fetchError) {
    out += display::DimStyle.Render("live model fetch failed; showing curated list: " +
                                    display::StripControls(fetchError->message()));
    out += "\n";
  }
  // The heading, the filter and any fetch error are already in out and are kept; only the closing
  // hint is left out.
  if (rows.empty()) return out + "no models matched\n";
  for (const modelInfo& r : rows) {
    // The model in force takes "*" even when it is also recommended. The comparison is exact, so
    // an id in another case gets no star.
    const char* marker = r.ID == settings.Model ? "*" : r.Recommended ? "+" : " ";
    out += marker;
    out += " ";
    // Stripped before padding, so that removed characters do not count towards the width. An id
    // longer than 38 is not cut and pushes its own line to the right.
    out += padRunes(display::StripLine(r.ID), 38);
    out += "  ";
    out += padRunes(r.Name.empty() ? "-" : display::StripLine(r.Name), 24);
    out += "  ";
    out += r.Source;
    out += "\n";
  }
  out += display::DimStyle.Render(
      "Use `kest model <id>` to set this project, or `kest config model <id>` for the global default.");
  out += "\n";
  return out;
}

}  // namespace kest::config
