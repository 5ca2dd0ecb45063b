/*
 * Shows and changes the stored engine and safety settings. Each command loads the configuration
 * first; clear, permission and model save a change and only then confirm it, while the set command
 * hands over to runFirstRunSetup. Provider flags matter only to showing the settings and to the
 * model command, which resolve them together with the configuration. An API key is masked before
 * it is shown.
 */
#include "cmd/config_cmd.h"

#include <cstdio>
#include <iostream>

#include "agent/permission_mode.h"
#include "base/quote.h"
#include "base/text.h"
#include "cmd/version.h"
#include "config/config.h"
#include "config/engine_settings.h"
#include "config/permission_mode.h"
#include "config/setup.h"
#include "display/styles.h"
#include "engine/mask.h"

namespace kest::cmd {

namespace {

using display::DimStyle;

void print(const std::string& text) {
  std::cout << text;
  std::cout.flush();
}

Result<config::Config> load() {
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error().Wrap("loading config"));
  return cfg;
}

std::string emptyDash(const std::string& s) { return s.empty() ? "—" : s; }

// The key line of `kest config`: the key shown masked and where it comes from.
std::string keyLine(const config::engineSettings& s) {
  // A source of "none" for a provider that does need a key falls through to "not set". For
  // "env:NAME", dropping the first 4 characters leaves NAME.
  if (s.KeySource == "none" && !s.Info.needsKey) return "not needed";
  if (s.KeySource == "flag") return redactKey(s.APIKey) + "  (from --api-key)";
  if (s.KeySource.starts_with("env:")) return redactKey(s.APIKey) + "  (from " + s.KeySource.substr(4) + ")";
  if (s.KeySource == "config") return redactKey(s.APIKey) + "  (stored: Secret Service or config.toml)";
  return "not set";
}

}  // namespace

std::string redactKey(std::string_view key) {
  // Showing 4 bytes at each end would reveal a key of up to 8 bytes in full, so short ones become
  // fixed dots that hide their length as well.
  if (key.size() <= 8) return "•••";
  // The engine's masking of echoed keys: first 4 bytes, "…", last 4 bytes.
  return engine::MaskKey(key, key);
}

Status runConfig(const ConfigOptions& opts) {
  auto cfg = config::LoadEngineConfig(opts.provider);
  if (!cfg) return Fail(cfg.error().Wrap("loading config"));
  auto [settings, configured] = config::resolveEngineSettings(*cfg, opts.provider);
  if (!configured) {
    print(DimStyle.Render("No provider configured.") + "\n" +
          DimStyle.Render("Run `kest config set`, or set an API key env var (e.g. OPENAI_API_KEY, OPENROUTER_API_KEY, "
                          "ANTHROPIC_API_KEY).") +
          "\n");
    // Having no provider is a normal answer here, so the command ends with success, whereas
    // runConfigModel fails.
    return {};
  }
  auto row = [](std::string_view label, const std::string& value) {
    std::string padded(label);
    // 9 is the length of "Provider:" and "Endpoint:", the longest labels; "Model:" gets 3 blanks,
    // and a longer label would be cut. Padding comes before styling so that no style bytes are
    // counted.
    padded.resize(9, ' ');
    return "  " + DimStyle.Render(padded) + " " + value + "\n";
  };
  std::string text = display::StrongStyle.Render("Engine") + "\n\n";
  text += row("Provider:", display::HighlightStyle.Render(settings.Info.label.empty() ? settings.Info.name
                                                                                       : settings.Info.label));
  text += row("Model:", display::AccentStyle.Render(emptyDash(settings.Model)));
  text += row("Endpoint:", emptyDash(settings.BaseURL));
  text += row("API key:", keyLine(settings));
  text += row("Safety:", display::AccentStyle.Render(std::string(config::configuredPermissionMode(&*cfg).name)));
  print(display::PrimaryBoxStyle.Render(text) + "\n");
  // Builds the provider only to see whether that works. A failure is printed under the box and
  // leaves the status at success; the message is masked first in case it repeats the key.
  if (auto p = config::buildProvider(settings); !p) {
    print(display::ErrorStyle.Render("✗ " + engine::MaskKey(p.error().message(), settings.APIKey)) + "\n");
  }
  return {};
}

Status runConfigSet(const ConfigSetOptions&) {
  auto cfg = load();
  if (!cfg) return Fail(cfg.error());
  return config::runFirstRunSetup(*cfg, Version());
}

Status runConfigClear(const ConfigClearOptions&) {
  auto cfg = load();
  if (!cfg) return Fail(cfg.error());
  // Resets only the engine part; the rest of the loaded configuration, such as the permission
  // mode, is saved back.
  cfg->Engine = config::EngineConfig{};
  if (auto s = config::SaveConfig(*cfg); !s) return Fail(s.error().Wrap("saving config"));
  print(DimStyle.Render("Provider configuration cleared.") + "\n");
  return {};
}

Status runConfigPermission(const ConfigPermissionOptions& opts) {
  auto cfg = load();
  if (!cfg) return Fail(cfg.error());
  if (opts.args.empty()) {
    print("permission mode: " + std::string(config::configuredPermissionMode(&*cfg).name) + "\n");
    return {};
  }
  auto [mode, ok] = agent::parsePermissionMode(opts.args[0]);
  if (!ok) {
    return Fail("invalid permission mode " + Quote(opts.args[0]) + " (use full-auto, auto-safe, ask, or read-only)");
  }
  // Stores the parsed mode's own name rather than the typed text.
  cfg->Safety.PermissionMode = std::string(mode.name);
  if (auto s = config::SaveConfig(*cfg); !s) return Fail(s.error().Wrap("saving config"));
  std::string text = DimStyle.Render("Default permission mode set to " + std::string(mode.name) + ".") + "\n";
  if (mode == agent::PermissionAsk || mode == agent::PermissionAutoSafe) {
    text += DimStyle.Render(
                "Note: `kest do` cannot prompt; use the TUI or override with `--permission full-auto|read-only`.") +
            "\n";
  }
  print(text);
  return {};
}

Status runConfigModel(const ConfigModelOptions& opts) {
  auto cfg = load();
  if (!cfg) return Fail(cfg.error());
  if (opts.args.empty()) {
    auto [settings, configured] = config::resolveEngineSettings(*cfg, opts.provider);
    if (!configured) return Fail("no provider configured — run `kest config set` first");
    print("model: " + emptyDash(settings.Model) + "\n");
    return {};
  }
  const std::string id(TrimSpace(opts.args[0]));
  if (id.empty()) return Fail("model id cannot be empty");
  auto [settings, configured] = config::resolveEngineSettings(*cfg, opts.provider);
  if (!configured) return Fail("no provider configured — run `kest config set` first");
  // Tries the new model on the resolved settings before anything is stored. Only the id then goes
  // to SaveModel, so values that came from flags, such as a key, are not passed on for saving.
  settings.Model = id;
  if (auto p = config::buildProvider(settings); !p) return Fail(p.error().Wrap("invalid model"));
  if (auto s = config::SaveModel(id); !s) return Fail(s.error().Wrap("saving model"));
  print(DimStyle.Render("Model set to " + id + ".") + "\n");
  return {};
}

}  // namespace kest::cmd
