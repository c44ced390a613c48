/*
 * Runs the terminal UI from start to end: fills in default descriptors, sets the colour profile,
 * wraps the model for the framework's loop and returns the selection the model holds when the loop
 * ends.
 */
#include "internal/tui/tui.hpp"

#include <cstdlib>

#include "core/tui/style.hpp"
#include "internal/tui/model.hpp"
#include "internal/tui/term/program.hpp"

namespace qob::tui {

namespace {

// The framework's view of the model.
class Program : public term::Model {
 public:
  explicit Program(model m) : m_(std::move(m)) {}
  // The tui:: prefix is needed, since the member function of the same name hides the free one.
  term::Cmd Init() override { return tui::Init(m_); }
  term::Cmd Update(const term::Msg& msg) override { return tui::Update(m_, msg); }
  std::string View() override { return render(m_); }
  const model& state() const { return m_; }

 private:
  model m_;
};

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<std::string> Run(const base::Context& ctx, const Options& options) {
  Options opts = options;
  if (opts.Input < 0) opts.Input = 0;
  if (opts.Output < 0) opts.Output = 2;
  core::tui::SetColorProfile(core::tui::DetectColorProfile(std::getenv("NO_COLOR") != nullptr,
                                                           Env("COLORTERM"), Env("TERM")));
  // Commands still waiting on a registry when the UI ends are cancelled.
  auto [ui_ctx, cancel] = base::WithCancel(ctx);
  Program p(newModel(ui_ctx, opts));
  // The loop gets the caller's ctx and the model gets ui_ctx, so cancel ends the model's commands
  // without cancelling the loop's context.
  term::Options to{
      .input_fd = opts.Input, .output_fd = opts.Output, .ctx = ctx, .stop_commands = cancel};
  base::Error err = term::Run(p, to);
  // Placed before the error check so that both ways out cancel ui_ctx.
  cancel();
  if (err) return std::unexpected(err);
  return p.state().selected;
}

}  // namespace qob::tui
