#include "cmd/chat_cmd.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "agent/agent.h"
#include "agent/env.h"
#include "base/paths.h"
#include "base/signals.h"
#include "chat/chat_model.h"
#include "cmd/version.h"
#include "config/config.h"
#include "config/engine_settings.h"
#include "config/permission_mode.h"
#include "engine/http.h"
#include "project/project_model.h"
#include "project/wiki.h"
#include "shell/environment.h"
#include "shell/process_group.h"
#include "snapshot/git.h"
#include "snapshot/snapshot.h"

namespace kest::cmd {

namespace {

// /model with an argument: pin the model for the project, then build its provider.
chat::chatSetup::switched switchProjectModel(const std::string& dir, const config::ProviderOverrides& flags,
                                             const std::string& model) {
  auto cfg = config::LoadEngineConfig(flags);
  if (!cfg) return {nullptr, "failed to load config: " + cfg.error().message()};
  Status pinned = config::checkModel(*cfg, flags, model);
  if (pinned) pinned = project::PinModel(dir, model);
  if (!pinned) return {nullptr, "failed to save project model: " + pinned.error().message()};
  auto [settings, ok] = config::resolveEngineSettings(*cfg, flags, project::PinnedModel(dir));
  if (!ok) return {nullptr, "no provider configured — run `kest config set` first"};
  auto provider = config::buildProvider(settings);
  if (!provider) return {nullptr, "invalid model: " + provider.error().message()};
  return {*provider, ""};
}

}  // namespace

Status runChat(const ChatOptions& opts) {
  // While the terminal layer runs it takes the signals itself. Before (the
  // start-up) and after it (on the way out), one ends the chat as a signal during
  // it does (status 0), once whatever was started (the environment probe's
  // programs, a request's commands) has been killed.
  SignalHandler ending(kTerminatingSignals, [](int) -> bool {
    shell::RunningGroups().Close();
    shell::RunningGroups().KillAll();
    ::_exit(0);
  });
  // The libraries the chat calls on its workers (requests; /history and /rollback)
  // are opened now: a missing one ends it here with its name, not a worker later.
  if (auto opened = engine::OpenHTTPLibrary(); !opened) return opened;
  if (auto opened = snapshot::OpenGitLibrary(); !opened) return opened;
  auto cwd = WorkingDir();
  if (!cwd) return Fail(cwd.error().Wrap("getting working directory"));
  const std::string dir = *cwd;
  if (auto made = project::ensureKestWiki(dir); !made) return Fail(made.error().Wrap("initializing .kest wiki"));
  auto cfg = config::LoadEngineConfig(opts.provider);
  if (!cfg) return Fail(cfg.error().Wrap("loading config"));
  auto provider = config::resolveEngine(*cfg, opts.provider, project::PinnedModel(dir), Version());
  if (!provider) return Fail(provider.error());
  agent::EnvInfo env = agent::ProbeEnv();

  auto events = std::make_shared<chat::eventQueue>(chat::kEventQueueCapacity);
  auto ag = std::make_shared<agent::Agent>();
  ag->Provider = *provider;
  ag->Dir = dir;
  ag->Env = std::move(env);
  ag->ExtraContext = project::loadProjectContext(dir);
  ag->EventSink = chat::queueSink(events);

  chat::chatSetup setup;
  setup.agent = ag;
  setup.events = events;
  setup.version = Version();
  setup.engineName = (*provider)->Name();
  setup.projectDir = dir;
  setup.permission = config::configuredPermissionMode(&*cfg);
  setup.snapshot = [](const std::string& d) -> Result<std::pair<std::string, std::string>> {
    auto made = snapshot::CreateSnapshot(d);
    if (!made) return Fail(made.error());
    return std::pair{made->ShortID, made->Note};
  };
  setup.pinnedModel = [dir] { return project::PinnedModel(dir); };
  setup.engineSettings = [dir, flags = opts.provider]() -> chat::resolvedEngine {
    auto loaded = config::LoadEngineConfig(flags);
    if (!loaded) return Fail(loaded.error());
    return config::resolveEngineSettings(*loaded, flags, project::PinnedModel(dir));
  };
  setup.switchModel = [dir, flags = opts.provider](const std::string& model) {
    return switchProjectModel(dir, flags, model);
  };
  setup.clipboardEnv = shell::ChildEnvironment(std::nullopt);

  chat::chatModel model(std::move(setup));
  return chat::runChatProgram(model);
}

}  // namespace kest::cmd
