#include "internal/setup/vscode.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::setup {
namespace {

const char kNoTool[] = "VS Code's command line tool (code) was not found";

uint32_t Get16(std::string_view b, std::size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t Get32(std::string_view b, std::size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }

// The data of the first entry named name in the zip archive zip, at most
// limit bytes of it (stored or deflated). A missing entry is an empty
// optional.
base::Result<std::optional<std::string>> ZipEntry(std::string_view zip, std::string_view name,
                                                  std::size_t limit) {
  const base::Error bad = base::NewError("zip: not a valid zip file");
  std::size_t end = std::string_view::npos;
  for (std::size_t at = zip.size() >= 22 ? zip.size() - 22 : std::string_view::npos;
       at != std::string_view::npos && zip.size() - at <= 22 + 65535; --at) {
    if (Get32(zip, at) == 0x06054b50) {
      end = at;
      break;
    }
    if (at == 0) break;
  }
  if (end == std::string_view::npos) return std::unexpected(bad);
  const uint32_t count = Get16(zip, end + 10);
  std::size_t at = Get32(zip, end + 16);
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || Get32(zip, at) != 0x02014b50) return std::unexpected(bad);
    const uint32_t method = Get16(zip, at + 10);
    const uint32_t csize = Get32(zip, at + 20);
    const uint32_t name_len = Get16(zip, at + 28);
    const uint32_t extra_len = Get16(zip, at + 30);
    const uint32_t comment_len = Get16(zip, at + 32);
    const uint32_t local = Get32(zip, at + 42);
    if (at + 46 + name_len > zip.size()) return std::unexpected(bad);
    if (zip.substr(at + 46, name_len) == name) {
      if (local + 30 > zip.size() || Get32(zip, local) != 0x04034b50) return std::unexpected(bad);
      const std::size_t data = local + 30 + Get16(zip, local + 26) + Get16(zip, local + 28);
      if (data > zip.size() || csize > zip.size() - data) return std::unexpected(bad);
      std::string_view in = zip.substr(data, csize);
      if (method == 0) return std::string(in.substr(0, limit));
      if (method != 8)
        return std::unexpected(base::NewError("zip: unsupported compression algorithm"));
      z_stream zs{};
      if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::unexpected(bad);
      std::string out(limit, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs.avail_in = static_cast<uInt>(in.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      inflateEnd(&zs);
      if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) {
        return std::unexpected(base::NewError("zip: invalid compressed data"));
      }
      return out;
    }
    at += 46 + name_len + extra_len + comment_len;
  }
  return std::optional<std::string>();
}

// True when vsix is a clean relative path that stays inside the payload.
bool InsidePayload(std::string_view vsix) {
  return !vsix.empty() && !base::path::IsAbs(vsix) && base::path::Clean(vsix) == vsix &&
         vsix != "." && vsix != ".." && !vsix.starts_with("../");
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

CodeRunner& runCode() {
  static CodeRunner runner = [](const std::string& tool,
                                const std::vector<std::string>& args) -> base::Result<std::string> {
    std::string out;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), codeTimeLimit);
    base::exec::Command cmd{.path = tool, .args = args};
    cmd.env = base::exec::Environ();
    cmd.stdout_to = base::exec::Output::Capture(&out);
    cmd.stderr_to = base::exec::Output::Stdout();
    base::Error err = base::exec::Run(ctx, cmd);
    cancel();
    if (err) {
      std::string joined;
      for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
      return std::unexpected(
          base::Errorf("{} {}: {}: {}", base::path::Base(tool), joined, err, base::TrimSpace(out)));
    }
    return out;
  };
  return runner;
}

std::string FindVSCode(std::string_view user_home) {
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
  auto zip = base::fs::ReadFile(path);
  if (!zip) return std::unexpected(base::Errorf("read {}: {}", base, zip.error()));
  auto entry = ZipEntry(*zip, "extension/package.json", vsixManifestLimit);
  if (!entry) return std::unexpected(base::Errorf("read {}: {}", base, entry.error()));
  if (!*entry) {
    return std::unexpected(base::Errorf("{}: no extension/package.json (not a VSIX?)", base));
  }
  auto value = base::json::Parse(**entry);
  std::string publisher, name, version;
  base::Error err = value ? base::Error() : value.error();
  if (!err && !value->is_object()) err = base::json::TypeError(*value, "vsixManifest");
  if (!err) err = base::json::Field(*value, "publisher", publisher);
  if (!err) err = base::json::Field(*value, "name", name);
  if (!err) err = base::json::Field(*value, "version", version);
  if (err) return std::unexpected(base::Errorf("{}: package.json: {}", base, err));
  if (publisher.empty() || name.empty() || version.empty()) {
    return std::unexpected(base::Errorf("{}: package.json lacks publisher, name or version", base));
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
  if (!RE2::FullMatch(id, kID)) {
    return base::Errorf("{} is not a VS Code extension id", base::Quote(id));
  }
  auto out = runCode()(tool, {"--uninstall-extension", id});
  return out ? base::Error() : out.error();
}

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
  if (!base::EqualFold(info->id, id)) {
    return base::Errorf("{} is the extension {}, not {}", vsix_param, info->id, id);
  }
  auto installed = installedExtensions(host.VSCode);
  if (!installed) {
    c.Action = ActionUnsupported;
    c.Reason = "VS Code did not list its extensions: " + installed.error().message();
    return {};
  }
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
  const bool same = prev->Extension && prev->Extension->Version == info->version &&
                    found != installed->end() && found->second == info->version;
  c.Action = same ? ActionUnchanged : ActionUpdate;
  return {};
}

}  // namespace qob::setup
