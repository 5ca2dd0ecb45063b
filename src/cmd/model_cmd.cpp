/*
 * Shows or pins the model a project uses, and lists the models its provider offers. Both actions
 * load the engine configuration with the provider flags and resolve it together with the project's
 * pin, so they agree on the effective model. Setting a model takes a separate path that ends by
 * writing the pin.
 */
#include "cmd/model_cmd.h"

#include <iostream>

#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "config/engine_settings.h"
#include "config/models.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "project/project_model.h"
#include "project/wiki.h"

namespace kest::cmd {

namespace {

void print(const std::string& text) {
  std::cout << text;
  std::cout.flush();
}

// A model id from the configuration or the project's pin, as the terminal gets it.
std::string shownModel(std::string_view s) { return s.empty() ? "—" : display::StripLine(s); }

}  // namespace

Status runModel(const ModelOptions& opts) {
  auto dir = WorkingDir();
  if (!dir) return Fail(dir.error().Wrap("getting working directory"));
  auto cfg = config::LoadEngineConfig(opts.provider);
  if (!cfg) return Fail(cfg.error().Wrap("loading config"));
  if (!opts.args.empty()) {
    const std::string id(TrimSpace(opts.args[0]));
    if (id.empty()) return Fail("model id cannot be empty");
    if (auto made = project::ensureKestWiki(*dir); !made) return Fail(made.error().Wrap("initializing .kest wiki"));
    // The id is checked before it is pinned, so a refused id leaves the earlier pin in place.
    if (auto s = config::checkModel(*cfg, opts.provider, id); !s) return s;
    if (auto s = project::PinModel(*dir, id); !s) return s;
    print(display::DimStyle.Render("Project model set to " + display::StripLine(id) + ".") + "\n");
    return {};
  }
  const std::string pinned = project::PinnedModel(*dir);
  auto [settings, configured] = config::resolveEngineSettings(*cfg, opts.provider, pinned);
  if (!configured) return Fail("no provider configured - run `kest config set` first");
  print("effective model: " + shownModel(settings.Model) + "\n" +
        "project model:   " + shownModel(TrimSpace(pinned)) + "\n" +
        "global model:    " + shownModel(cfg->Engine.Model) + "\n" +
        display::DimStyle.Render("Use `kest models` to list candidates, then `kest model <id>` to switch this project.") +
        "\n");
  return {};
}

Status runModels(const ModelsOptions& opts) {
  const std::string query = opts.args.empty() ? "" : opts.args[0];
  auto cfg = config::LoadEngineConfig(opts.provider);
  if (!cfg) return Fail(cfg.error().Wrap("loading config"));
  auto dir = WorkingDir();
  // Unlike runModel, a failing working directory is no error here: the pin is then looked up with
  // an empty path.
  auto [settings, configured] =
      config::resolveEngineSettings(*cfg, opts.provider, project::PinnedModel(dir ? *dir : ""));
  if (!configured) return Fail("no provider configured - run `kest config set` first");
  auto [rows, fetchError] = config::availableModels(Context::Background(), !opts.offline, settings);
  rows = config::filterModels(rows, query);
  // Zero or a negative limit means no cut, and testing the sign first keeps a negative one from
  // becoming huge in the cast. With limit 40 and 55 matches the first 40 stay.
  if (!opts.all && opts.limit > 0 && static_cast<std::size_t>(opts.limit) < rows.size()) {
    rows.resize(static_cast<std::size_t>(opts.limit));
  }
  // A failed fetch does not fail the command; its error is handed to the formatter with the rows.
  print(config::formatModelList(rows, query, fetchError, settings));
  return {};
}

}  // namespace kest::cmd
