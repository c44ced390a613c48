// Rules of the declared install operations and of the service block, and
// the platform keys that limit where an operation applies.

#include <re2/re2.h>

#include <algorithm>

#include "core/base/quote.hpp"
#include "internal/manifest/manifest.hpp"

namespace qob::manifest {

namespace {

// An empty text passes, so optional fields can be checked without asking first whether they are
// set.
bool OneLine(std::string_view text) { return text.find_first_of("\n\r") == std::string_view::npos; }

// The parameter's value, or the empty text when it is missing.
std::string Param(const Operation& op, const std::string& key) {
  // A missing parameter and an empty one look the same to callers. Required parameters then fail
  // their pattern or lookup, and optional ones are skipped by an empty() test.
  auto it = op.Params.find(key);
  return it == op.Params.end() ? std::string() : it->second;
}

// The first key of op's params that is not among allowed.
const std::string* UnknownParam(const Operation& op,
                                std::initializer_list<std::string_view> allowed) {
  // The map iterates in ascending key order, so the same manifest reports the same key each time.
  // The returned pointer refers into op.Params and is good only while op lives unchanged; null
  // means that every key is known.
  for (const auto& [key, value] : op.Params) {
    if (std::ranges::find(allowed, key) == allowed.end()) return &key;
  }
  return nullptr;
}

// Returns bare reasons; ValidateOperations puts the operation's index and kind in front.
base::Error ValidateVSCodeExtension(const Operation& op, const FileSet& files) {
  // Neither half may contain a dot, so exactly one dot is accepted: "zorvik.hello" passes and
  // "a.b.c" does not. The anchors make PartialMatch cover the whole text.
  static const RE2 kExtensionID(R"(^[A-Za-z0-9][A-Za-z0-9-]{0,99}\.[A-Za-z0-9][A-Za-z0-9-]{0,99}$)",
                                RE2::Quiet);
  std::string id = Param(op, "id");
  if (!RE2::PartialMatch(id, kExtensionID)) {
    return base::Errorf("params.id {} must be the extension's publisher.name", base::Quote(id));
  }
  std::string vsix = Param(op, "vsix");
  if (auto err = ValidateRelativePath(vsix)) return base::Errorf("params.vsix: {}", err);
  // The lookup compares exact text, which is why the path must be in clean form first. A missing
  // parameter cannot get past this, since the empty text lacks the suffix.
  if (!vsix.ends_with(".vsix") || !files.contains(vsix)) {
    return base::Errorf("params.vsix {} is not a .vsix file of the package", base::Quote(vsix));
  }
  if (const std::string* key = UnknownParam(op, {"id", "vsix"})) {
    return base::Errorf("unknown parameter {}", base::Quote(*key));
  }
  return {};
}

// Checks that the block exists before dereferencing it, then its references, names and texts. Like
// the extension check, it leaves the message prefix to the caller.
base::Error ValidateService(const Operation& op, const Manifest& m) {
  if (!op.Service) return base::NewError("a service operation needs a service block");
  const ServiceSpec& s = *op.Service;
  if (!m.Entrypoints.contains(s.Entrypoint)) {
    return base::Errorf("service.entrypoint {} is not one of the package's entrypoints",
                        base::Quote(s.Entrypoint));
  }
  // Checks the effective name, so the fallback is covered too: an entry point "Served" with no
  // service name is refused for its capital letter, although a command may be called that.
  if (std::string name = s.ServiceName(); !ValidServiceName(name)) {
    return base::Errorf(
        "service.name {} must be 1-64 lowercase letters, digits or ._- (it becomes a file name)",
        base::Quote(name));
  }
  if (!OneLine(s.Description)) return base::NewError("service.description must be one line");
  if (!s.Restart.empty() && s.Restart != "No" && s.Restart != "Always" &&
      s.Restart != "OnFailure") {
    return base::Errorf("service.restart {} (want OnFailure, Always or No)",
                        base::Quote(s.Restart));
  }
  // The two empty() results are equal when both fields are set or when neither is, which are the
  // two cases to refuse. No probe at all is fine.
  if (s.Readiness && s.Readiness->HTTP.empty() == s.Readiness->TCP.empty()) {
    return base::NewError("service.readiness needs exactly one of http and tcp");
  }

  // The texts in which placeholders are checked, held as pointers into the service block. The name
  // and description are not among them. A new field that may contain placeholders has to be added
  // here, or a misspelled one in it goes unreported.
  std::vector<const std::string*> texts = {&s.WorkingDir};
  for (const std::string& arg : s.Args) texts.push_back(&arg);
  for (const std::string& dir : s.Dirs) texts.push_back(&dir);
  if (s.Readiness) {
    texts.push_back(&s.Readiness->HTTP);
    texts.push_back(&s.Readiness->TCP);
  }
  static const RE2 kPlaceholder(R"(\$\{([a-z][a-z0-9_]*)\})", RE2::Quiet);
  for (const std::string* text : texts) {
    re2::StringPiece input(*text);
    std::string name;
    // Each match moves input past itself, so every placeholder of a text is checked: in
    // "${data}/${tmp}", data is accepted and tmp is then refused. Text that does not fit the
    // pattern, such as "$data", is left as literal text.
    while (RE2::FindAndConsume(&input, kPlaceholder, &name)) {
      if (std::ranges::find(ServicePlaceholders, std::string_view(name)) ==
          ServicePlaceholders.end()) {
        return base::Errorf(
            "service: unknown placeholder ${{{}}} in {} (known: ${{bin}}, ${{data}}, ${{config}}, "
            "${{name}})",
            name, base::Quote(*text));
      }
    }
  }
  return {};
}

// The rules of an op other than vscode-extension and service; messages carry
// their own "install operation %d (%s)" prefix.
base::Error ValidateOtherOperation(size_t i, const Operation& op, const Manifest& m,
                                   const FileSet& files) {
  // Refused for every other kind, known or not, so a service definition cannot sit unnoticed under
  // an op that does not use it.
  if (op.Service) {
    return base::Errorf("install operation {} ({}): a service block only belongs to op: service", i,
                        op.Op);
  }
  // Other kinds are accepted with their parameters unchecked, so a manifest can declare operations
  // for which there are no rules here.
  if (op.Op != "desktop-app") return {};

  // The first character must be a letter or digit, and "/" is not in the set, so the name can be
  // neither "." nor "..", nor lead into another directory.
  static const RE2 kAppName("^[A-Za-z0-9][A-Za-z0-9 ._+-]{0,63}$", RE2::Quiet);
  static const RE2 kAppID("^[A-Za-z0-9][A-Za-z0-9.-]{0,127}$", RE2::Quiet);
  if (std::string name = Param(op, "name"); !RE2::PartialMatch(name, kAppName)) {
    return base::Errorf(
        "install operation {} ({}): params.name {} must be 1-64 letters, digits, spaces or ._+- "
        "(it becomes a file name)",
        i, op.Op, base::Quote(name));
  }
  if (std::string entrypoint = Param(op, "entrypoint"); !m.Entrypoints.contains(entrypoint)) {
    return base::Errorf(
        "install operation {} ({}): params.entrypoint {} is not one of the package's entrypoints",
        i, op.Op, base::Quote(entrypoint));
  }
  if (std::string icon = Param(op, "icon"); !icon.empty()) {
    if (auto err = ValidateRelativePath(icon)) {
      return base::Errorf("install operation {} ({}): params.icon: {}", i, op.Op, err);
    }
    if (!files.contains(icon)) {
      return base::Errorf("install operation {} ({}): params.icon {} is not a file of the package",
                          i, op.Op, base::Quote(icon));
    }
  }
  if (std::string id = Param(op, "id"); !id.empty() && !RE2::PartialMatch(id, kAppID)) {
    return base::Errorf(
        "install operation {} ({}): params.id {} must be letters, digits, '.' and '-'", i, op.Op,
        base::Quote(id));
  }
  if (!OneLine(Param(op, "comment"))) {
    return base::Errorf("install operation {} ({}): params.comment must be one line", i, op.Op);
  }
  // Required parameters have passed by now, so this mostly catches a misspelled optional one, such
  // as "icno", which would otherwise be ignored silently.
  if (const std::string* key = UnknownParam(op, {"name", "entrypoint", "icon", "id", "comment"})) {
    return base::Errorf("install operation {} ({}): unknown parameter {}", i, op.Op,
                        base::Quote(*key));
  }
  return {};
}

}  // namespace

bool ValidServiceName(std::string_view name) {
  // One leading character plus up to 63 more gives the limit of 64; the empty text fails.
  static const RE2 kServiceName("^[a-z0-9][a-z0-9._-]{0,63}$", RE2::Quiet);
  return RE2::PartialMatch(name, kServiceName);
}

// Walks the pieces between slashes, checking form only and not whether the names are known.
// "linux/arm/v7" gives three parts. "linux/" ends with a piece that starts at the end of the key
// and so is empty, and the empty key is itself one empty part.
base::Error ValidatePlatformKey(std::string_view key) {
  size_t parts = 1;
  bool empty_part = false;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    size_t end = slash == std::string_view::npos ? key.size() : slash;
    if (end == start) empty_part = true;
    if (slash == std::string_view::npos) break;
    ++parts;
    start = slash + 1;
  }
  if (parts > 3 || empty_part) {
    return base::Errorf("invalid platform key {} (want os, os/arch, or os/arch/variant)",
                        base::Quote(key));
  }
  return {};
}

bool Operation::AppliesTo(std::string_view os, std::string_view arch,
                          std::string_view variant) const {
  if (Platforms.empty()) return true;
  for (const std::string& key : Platforms) {
    std::string want;
    // The number of slashes decides how much of the host is compared: "linux" matches any Linux
    // host, "linux/arm" any variant of arm, and "linux/arm/v7" that variant alone.
    switch (std::ranges::count(key, '/')) {
      case 0:
        want = std::string(os);
        break;
      case 1:
        want = fmt::format("{}/{}", os, arch);
        break;
      default:
        // A host without a variant cannot satisfy a three-part key. The continue goes on with the
        // next key of the loop, so a broader key later in the list can still match.
        if (variant.empty()) continue;
        want = fmt::format("{}/{}/{}", os, arch, variant);
        break;
    }
    if (key == want) return true;
  }
  return false;
}

// Stops at the first violation in list order. The files set must be built from m's own files,
// because the icon and .vsix checks rely on it.
base::Error ValidateOperations(const Manifest& m, const FileSet& files) {
  for (size_t i = 0; i < m.Operations.size(); ++i) {
    const Operation& op = m.Operations[i];
    // Comes first because later messages quote the kind and the dispatch below depends on it.
    if (op.Op.empty()) return base::Errorf("install operation {}: op must not be empty", i);
    for (const std::string& key : op.Platforms) {
      if (auto err = ValidatePlatformKey(key)) {
        return base::Errorf("install operation {}: {}", i, err);
      }
    }
    base::Error err;
    if (op.Op == "vscode-extension") {
      err = ValidateVSCodeExtension(op, files);
    } else if (op.Op == "service") {
      err = ValidateService(op, m);
    } else if (auto other = ValidateOtherOperation(i, op, m, files)) {
      // Returned as it is, since these messages already carry the index and kind; passing them to
      // the wrapper below would repeat the prefix.
      return other;
    }
    if (err) return base::Errorf("install operation {} ({}): {}", i, op.Op, err);
  }
  return {};
}

}  // namespace qob::manifest
