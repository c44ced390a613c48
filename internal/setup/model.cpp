#include "internal/setup/model.hpp"

#include <nlohmann/json.hpp>

namespace qob::setup {

std::vector<std::string> Grant::Args() const {
  return {"trust",    "policy", "allow", "--namespace", Namespace, "--capability",
          Capability, "--key",  Key};
}

bool Change::Pending() const {
  return Action == ActionCreate || Action == ActionUpdate || Action == ActionRemove;
}

nlohmann::ordered_json ToJSON(const Grant& g) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["namespace"] = g.Namespace;
  v["capability"] = g.Capability;
  v["key"] = g.Key;
  return v;
}

nlohmann::ordered_json ToJSON(const Change& c) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["package"] = c.Package;
  if (!c.Version.empty()) v["version"] = c.Version;
  v["op"] = c.Op;
  v["key"] = c.Key;
  v["label"] = c.Label;
  v["action"] = c.Action;
  if (!c.Files.empty()) v["files"] = c.Files;
  if (!c.Reason.empty()) v["reason"] = c.Reason;
  if (!c.Hint.empty()) v["hint"] = c.Hint;
  if (c.Grant) v["grant"] = ToJSON(*c.Grant);
  return v;
}

}  // namespace qob::setup
