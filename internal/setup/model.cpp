/*
 * Derives from the setup records the values that identify, show and carry them: command words, an
 * operation's key and label, digests and JSON. The key ties a declared operation to its receipt
 * entry, so opKey has to give the same text for the same operation from one run to the next, while
 * opLabel is for reading only. The functions keep no state; entrypointCommand alone looks at the
 * disk, so its answer can change between calls.
 */
#include "internal/setup/model.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"

namespace qob::setup {

std::vector<std::string> Grant::Args() const {
  return {"trust",    "policy", "allow", "--namespace", Namespace, "--capability",
          Capability, "--key",  Key};
}

std::string Package::entrypointCommand(std::string_view name) const {
  if (!BinDir.empty()) {
    std::string link = base::path::Join({BinDir, name});
    struct stat st {};
    // lstat succeeds on a dangling link too, so a link in BinDir wins even when its target is
    // gone.
    if (::lstat(link.c_str(), &st) == 0) return link;
  }
  auto it = Manifest.Entrypoints.find(std::string(name));
  std::string payload = base::path::Join({StorePath, "payload"});
  return it == Manifest.Entrypoints.end() ? payload : base::path::Join({payload, it->second});
}

std::string opParam(const manifest::Operation& op, const std::string& key) {
  auto it = op.Params.find(key);
  return it == op.Params.end() ? std::string() : it->second;
}

std::string opKey(const manifest::Operation& op) {
  if (op.Op == "vscode-extension") return op.Op + ":" + opParam(op, "id");
  // A service without its block falls through to the name parameter; with no name either, the key
  // is just "service:".
  if (op.Op == "service" && op.Service) return op.Op + ":" + op.Service->ServiceName();
  return op.Op + ":" + opParam(op, "name");
}

std::string opLabel(const manifest::Operation& op) {
  if (op.Op == "service" && op.Service) {
    return fmt::format("{} {}", op.Op, base::Quote(op.Service->ServiceName()));
  }
  std::string name = opParam(op, "name");
  return name.empty() ? op.Op : fmt::format("{} {}", op.Op, base::Quote(name));
}

std::string digestOf(std::string_view data) { return base::SHA256Digest(data); }

bool Change::Pending() const {
  return Action == ActionCreate || Action == ActionUpdate || Action == ActionRemove;
}

base::json::Value ToJSON(const Grant& g) {
  base::json::Value v = base::json::Value::object();
  v["namespace"] = g.Namespace;
  v["capability"] = g.Capability;
  v["key"] = g.Key;
  return v;
}

base::json::Value ToJSON(const Change& c) {
  // Assignment order is output order, which the tests compare as exact text.
  base::json::Value v = base::json::Value::object();
  v["package"] = c.Package;
  base::json::PutIfNotEmpty(v, "version", c.Version);
  v["op"] = c.Op;
  v["key"] = c.Key;
  v["label"] = c.Label;
  v["action"] = c.Action;
  base::json::PutIfNotEmpty(v, "files", c.Files);
  base::json::PutIfNotEmpty(v, "reason", c.Reason);
  base::json::PutIfNotEmpty(v, "hint", c.Hint);
  if (c.Grant) v["grant"] = ToJSON(*c.Grant);
  return v;
}

}  // namespace qob::setup
