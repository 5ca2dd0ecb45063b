/*
 * Turns the settings record into JSON and back. Reading never creates `.kest`, while writing does.
 * A write replaces the whole file, so a caller that changes one field must read the record first
 * and write it back complete.
 */
#include "project/project_config.h"

#include "base/json.h"
#include "kestfs/replace.h"
#include "project/layout.h"
#include "project/report_files.h"

namespace kest::project {

namespace {

// Far above any real settings file, so that a huge or endless one cannot exhaust memory.
constexpr std::size_t kMaxProjectConfigBytes = 1 << 20;

}  // namespace

kestProjectConfig readKestProjectConfig(const std::string& projectDir) {
  kestProjectConfig cfg;
  auto kest = OpenKest(projectDir);
  if (!kest) return cfg;
  auto text = readRecord(kest->get(), kConfigFile, kMaxProjectConfigBytes);
  if (!text) return cfg;
  auto json = ParseJson(*text);
  // Each failure up to here gives the same zero record, so callers cannot tell a missing file from
  // a damaged one.
  if (!json || !json->IsObject()) return cfg;
  // Fields are judged one by one: {"model":7,"baseline_passed":true} leaves Model empty but still
  // sets BaselinePassed.
  if (const JsonValue* v = json->Get("baseline_passed"); v && v->IsBool()) cfg.BaselinePassed = v->AsBool();
  if (const JsonValue* v = json->Get("baseline_command"); v && v->IsString()) cfg.BaselineCommand = v->AsString();
  if (const JsonValue* v = json->Get("onboarding_shown"); v && v->IsBool()) cfg.OnboardingShown = v->AsBool();
  if (const JsonValue* v = json->Get("auto_shell"); v && v->IsBool()) cfg.AutoShell = v->AsBool();
  if (const JsonValue* v = json->Get("model"); v && v->IsString()) cfg.Model = v->AsString();
  return cfg;
}

std::string encodeKestProjectConfig(const kestProjectConfig& cfg) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("baseline_passed");
  w.Bool(cfg.BaselinePassed);
  if (!cfg.BaselineCommand.empty()) {
    w.Key("baseline_command");
    w.String(cfg.BaselineCommand);
  }
  if (cfg.OnboardingShown) {
    w.Key("onboarding_shown");
    w.Bool(true);
  }
  // This asks whether a value is present, not whether it is true, so an explicit false is written
  // and survives the round trip.
  if (cfg.AutoShell) {
    w.Key("auto_shell");
    w.Bool(*cfg.AutoShell);
  }
  if (!cfg.Model.empty()) {
    w.Key("model");
    w.String(cfg.Model);
  }
  w.EndObject();
  return out;
}

Status writeKestProjectConfig(const std::string& projectDir, const kestProjectConfig& cfg) {
  const std::string text = encodeKestProjectConfig(cfg);
  auto kest = MakeKest(projectDir);
  if (!kest) return Fail(kest.error());
  kestfs::ReplaceOptions options;
  options.tmpPrefix = ".config.json.tmp-";
  // The file is reached through the descriptor; the full path serves for messages.
  return kestfs::ReplaceAt(kest->get(), kConfigFile, text, KestPath(projectDir, kConfigFile), options);
}

}  // namespace kest::project
