/*
 * Plans and carries out VS Code extension changes through the code command line tool.
 * planExtension reads the id and version from the packaged VSIX, asks the tool what is installed,
 * and compares both with the earlier receipt entry to choose an action. The details it stores in
 * the change are what installExtension later needs. Every call of the tool goes through the
 * replaceable runner in runCode(), so listing, installing and uninstalling share its time limit
 * and error text.
 */
#include "internal/setup/vscode.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "core/zip/zip.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::setup {
namespace {

const char kNoTool[] = "VS Code's command line tool (code) was not found";

// True when vsix is a clean relative path that stays inside the payload.
bool InsidePayload(std::string_view vsix) {
  // Requiring the path to equal its cleaned form refuses spellings such as "ext/../../x.vsix"; the
  // remaining tests refuse the payload directory itself and paths that begin by climbing out of
  // it.
  return !vsix.empty() && !base::path::IsAbs(vsix) && base::path::Clean(vsix) == vsix &&
         vsix != "." && vsix != ".." && !vsix.starts_with("../");
}

bool IsFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to the tool counts and a dangling one does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// Returns a reference to one static function object, created on the first call, so assigning to
// the result changes the runner for all later calls.
CodeRunner& runCode() {
  static CodeRunner runner = [](const std::string& tool,
                                const std::vector<std::string>& args) -> base::Result<std::string> {
    std::string out;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), codeTimeLimit);
    base::exec::Command cmd{.path = tool, .args = args};
    cmd.env = base::exec::Environ();
    cmd.stdout_to = base::exec::Output::Capture(&out);
    // Errors share the buffer with normal output, so the failure text below can quote what the
    // tool printed. Readers of a successful result must expect stray lines as well.
    cmd.stderr_to = base::exec::Output::Stdout();
    base::Error err = base::exec::Run(ctx, cmd);
    cancel();
    if (err) {
      return std::unexpected(base::Errorf("{} {}: {}: {}", base::path::Base(tool),
                                          base::Join(args, " "), err, base::TrimSpace(out)));
    }
    return out;
  };
  return runner;
}

std::string FindVSCode(std::string_view user_home) {
  // The search path wins over the application folders. There is no check of the operating system:
  // where those folders do not exist, the result is simply empty.
  if (auto found = base::exec::LookPath("code")) return *found;
  for (std::string apps :
       {std::string("/Applications"), base::path::Join({user_home, "Applications"})}) {
    std::string p = base::path::Join(
        {apps, "Visual Studio Code.app", "Contents", "Resources", "app", "bin", "code"});
    if (IsFile(p)) return p;
  }
  return "";
}

base::Result<VSIXInfo> readVSIX(const std::string& path) {
  const std::string base = base::path::Base(path);
  auto fd = base::fs::OpenRead(path);
  if (!fd) return std::unexpected(base::Errorf("read {}: {}", base, fd.error()));
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) {
    return std::unexpected(
        base::Errorf("read {}: {}", base, base::fs::MakePathError("stat", path, errno)));
  }
  auto zip = core::zip::Reader::Open(fd->get(), 0, static_cast<uint64_t>(st.st_size));
  if (!zip) return std::unexpected(base::Errorf("read {}: {}", base, zip.error()));
  const core::zip::Entry* manifest = zip->Find("extension/package.json");
  if (!manifest) {
    return std::unexpected(base::Errorf("{}: no extension/package.json (not a VSIX?)", base));
  }
  // A longer package.json is cut at the limit and then normally fails as incomplete JSON, so an
  // oversized file is refused without being read whole.
  auto entry = zip->ReadPrefix(*manifest, vsixManifestLimit);
  if (!entry) return std::unexpected(base::Errorf("read {}: {}", base, entry.error()));
  auto value = base::json::Parse(*entry);
  std::string publisher, name, version;
  // The first error is kept and stops the later steps; value is dereferenced only while err is
  // empty, which means that parsing succeeded.
  base::Error err = value ? base::Error() : value.error();
  if (!err && !value->is_object()) err = base::json::TypeError(*value, "vsixManifest");
  if (!err) err = base::json::Field(*value, "publisher", publisher);
  if (!err) err = base::json::Field(*value, "name", name);
  if (!err) err = base::json::Field(*value, "version", version);
  if (err) return std::unexpected(base::Errorf("{}: package.json: {}", base, err));
  if (publisher.empty() || name.empty() || version.empty()) {
    return std::unexpected(base::Errorf("{}: package.json lacks publisher, name or version", base));
  }
  // They go into plan labels and lines: one line each.
  for (const auto& [field, text] : {std::pair{"publisher", &publisher}, std::pair{"name", &name},
                                    std::pair{"version", &version}}) {
    // The local variable manifest does not get in the way here: name lookup before :: considers
    // only namespaces, types and templates.
    if (base::Error bad = manifest::ValidateOneLine(field, *text)) {
      return std::unexpected(base::Errorf("{}: package.json: {}", base, bad));
    }
  }
  return VSIXInfo{.id = publisher + "." + name, .version = version};
}

base::Result<std::map<std::string, std::string>> installedExtensions(const std::string& tool) {
  auto out = runCode()(tool, {"--list-extensions", "--show-versions"});
  if (!out) return std::unexpected(out.error());
  std::map<std::string, std::string> installed;
  std::string_view rest = *out;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::size_t at = line.find('@');
    // Skips blank lines, messages without an "@" and lines with nothing before it.
    if (at == std::string_view::npos || at == 0) continue;
    installed[base::ToLower(line.substr(0, at))] = std::string(line.substr(at + 1));
  }
  return installed;
}

base::Error installExtension(const extension& ext) {
  auto out = runCode()(ext.code, {"--install-extension", ext.vsix, "--force"});
  return out ? base::Error() : out.error();
}

base::Error uninstallExtension(const std::string& tool, const std::string& id) {
  if (tool.empty()) return base::NewError(kNoTool);
  static const RE2 kID("[A-Za-z0-9-]+\\.[A-Za-z0-9-]+");
  // Needs one dot between two non-empty runs of ASCII letters, digits and hyphens. "--help" has no
  // dot, so it is refused before the tool runs.
  if (!RE2::FullMatch(id, kID)) {
    return base::Errorf("{} is not a VS Code extension id", base::Quote(id));
  }
  auto out = runCode()(tool, {"--uninstall-extension", id});
  return out ? base::Error() : out.error();
}

// Host limits are tested before the package, so an unsupported host gets an ActionUnsupported
// change even when the VSIX is bad. An empty return therefore means only that the plan can go on;
// the outcome is in c.Action.
base::Error planExtension(Change& c, const Host& host, const Package& pkg,
                          const manifest::Operation& op, const AppliedOp* prev) {
  if (host.System) {
    c.Action = ActionUnsupported;
    c.Reason = "VS Code extensions are per user; not supported with --system";
    return {};
  }
  if (host.VSCode.empty()) {
    c.Action = ActionUnsupported;
    c.Reason = kNoTool;
    return {};
  }
  const std::string id = op.Params.contains("id") ? op.Params.at("id") : "";
  const std::string vsix_param = op.Params.contains("vsix") ? op.Params.at("vsix") : "";
  if (!InsidePayload(vsix_param)) {
    return base::Errorf("vsix {} is not a clean relative path inside the package",
                        base::Quote(vsix_param));
  }
  const std::string vsix = base::path::Join({pkg.StorePath, "payload", vsix_param});
  auto info = readVSIX(vsix);
  if (!info) return info.error();
  // Compared without regard to case, so a VSIX declaring "Acme.Tools" satisfies the id
  // "acme.tools".
  if (!base::EqualFold(info->id, id)) {
    return base::Errorf("{} is the extension {}, not {}", vsix_param, info->id, id);
  }
  auto installed = installedExtensions(host.VSCode);
  if (!installed) {
    // A tool that cannot list its extensions makes this one change unsupported instead of ending
    // the plan with an error.
    c.Action = ActionUnsupported;
    c.Reason = "VS Code did not list its extensions: " + installed.error().message();
    return {};
  }
  // Filled in before the action is chosen, so a conflict carries the install details too. The id
  // keeps the operation's spelling, while the version comes from the VSIX.
  c.ext = extension{.code = host.VSCode, .id = id, .version = info->version, .vsix = vsix};
  c.Label = fmt::format("{} {} {}", op.Op, id, info->version);
  c.Files = {vsix};
  auto found = installed->find(base::ToLower(id));
  if (!prev) {
    if (found != installed->end()) {
      c.Action = ActionConflict;
      c.Reason =
          fmt::format("{} {} is installed in VS Code but not by qob setup (--force takes it over)",
                      id, found->second);
    } else {
      c.Action = ActionCreate;
    }
    return {};
  }
  // The receipt, the VSIX and VS Code must all agree on the version. An extension that was removed
  // or changed in VS Code since the last run thus gives ActionUpdate, even if the receipt matches
  // the package.
  const bool same = prev->Extension && prev->Extension->Version == info->version &&
                    found != installed->end() && found->second == info->version;
  c.Action = same ? ActionUnchanged : ActionUpdate;
  return {};
}

}  // namespace qob::setup
