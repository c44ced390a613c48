/*
 * Stores each plan's record as one JSON file and answers what the plan owns. ReadState and
 * WriteState refuse a bad name before it reaches a path, then go through FromJSON and ToJSON,
 * which must agree on the keys. ListStates reads its files through ReadState, so it meets the same
 * checks and errors as a single read. Union and the two lookups touch memory only.
 */
#include "internal/planfile/state.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "internal/planfile/planfile.hpp"

namespace qob::planfile {

namespace {

constexpr std::string_view kSuffix = ".json";

base::Error CheckName(const std::string& name) {
  if (ValidName(name)) return {};
  return base::Errorf("invalid plan name {}", base::Quote(name));
}

// The name is joined into the path as it stands, so callers must have passed it through CheckName.
// Home "/h" and name "web" give /h/plans/web.json.
std::string StatePath(const std::string& home, const std::string& name) {
  return StatesDir(home) + "/" + name + std::string(kSuffix);
}

// Lets Union loop over an unset list without a check. The result is a copy, which the range-for
// keeps alive.
template <class T>
std::vector<T> Items(const std::optional<std::vector<T>>& list) {
  return list.value_or(std::vector<T>{});
}

}  // namespace

bool State::HasInstall(const std::string& name) const {
  return Install && std::ranges::find(*Install, name) != Install->end();
}

bool State::HasDeploy(const std::string& package, const std::string& target) const {
  return Deploy &&
         std::ranges::find(*Deploy, planfile::Deployment{package, target}) != Deploy->end();
}

// Each entry is looked up in out, not in this record, so an entry that other lists twice is added
// once. Repeats already in this record's own list stay.
State State::Union(const State& other) const {
  State out{
      .Name = Name, .File = File, .Install = Install, .Deploy = Deploy, .AppliedAt = AppliedAt};
  for (const std::string& name : Items(other.Install)) {
    if (out.HasInstall(name)) continue;
    // Created only when there is an entry to add: a list unset here and empty in other stays
    // unset.
    if (!out.Install) out.Install.emplace();
    out.Install->push_back(name);
  }
  for (const Deployment& d : Items(other.Deploy)) {
    if (out.HasDeploy(d.Package, d.Target)) continue;
    if (!out.Deploy) out.Deploy.emplace();
    out.Deploy->push_back(d);
  }
  return out;
}

base::json::Value ToJSON(const State& s) {
  base::json::Value v = base::json::Value::object();
  v["name"] = s.Name;
  base::json::PutIfNotEmpty(v, "file", s.File);
  v["install"] = s.Install ? base::json::Value(*s.Install) : base::json::Value(nullptr);
  // Stays null for an unset list. A set but empty list becomes [] because the array is assigned
  // before the loop.
  v["deploy"] = nullptr;
  if (s.Deploy) {
    v["deploy"] = base::json::Value::array();
    for (const Deployment& d : *s.Deploy) {
      // Two pairs that each start with a string make nlohmann build an object here, not a nested
      // array.
      v["deploy"].push_back({{"package", d.Package}, {"target", d.Target}});
    }
  }
  if (!s.AppliedAt.IsZero()) v["applied_at"] = base::FormatRFC3339Nano(s.AppliedAt.UTC());
  return v;
}

base::Error FromJSON(const base::json::Value& value, State& out) {
  if (!value.is_object()) return base::json::TypeError(value, "State");
  // Decoding fills a local record, so out keeps its old value on every error return.
  State s;
  if (base::Error err = base::json::Field(value, "name", s.Name)) return err;
  if (base::Error err = base::json::Field(value, "file", s.File)) return err;
  if (base::Error err = base::json::Field(value, "install", s.Install)) return err;
  if (base::Error err = base::json::Field(value, "deploy", [&](const base::json::Value& list) {
        // Set before the elements are read, so that [] decodes as an empty list and not as an
        // unset one.
        s.Deploy.emplace();
        return base::json::Elements(list, [&](const base::json::Value& item) {
          if (!item.is_object()) return base::json::TypeError(item, "Deployment");
          Deployment d;
          if (base::Error err = base::json::Field(item, "package", d.Package)) return err;
          if (base::Error err = base::json::Field(item, "target", d.Target)) return err;
          s.Deploy->push_back(std::move(d));
          return base::Error();
        });
      })) {
    return err;
  }
  std::string applied_at;
  if (base::Error err = base::json::Field(value, "applied_at", applied_at)) return err;
  if (!applied_at.empty()) {
    base::Result<base::Time> t = base::ParseRFC3339(applied_at);
    if (!t) return t.error();
    s.AppliedAt = *t;
  }
  out = std::move(s);
  return {};
}

std::string StatesDir(const std::string& home) { return home + "/plans"; }

base::Result<ReadResult> ReadState(const std::string& home, const std::string& name) {
  if (base::Error err = CheckName(name)) return std::unexpected(err);
  const std::string path = StatePath(home, name);
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) {
    if (base::fs::IsNotExist(data.error())) return ReadResult{.Record = {.Name = name}};
    return std::unexpected(data.error());
  }
  State s;
  base::Result<base::json::Value> value = base::json::Parse(*data);
  base::Error err = value ? FromJSON(*value, s) : value.error();
  if (err) return std::unexpected(base::Errorf("plan record {}: {}", path, err));
  return ReadResult{.Record = std::move(s), .Exists = true};
}

base::Error WriteState(const std::string& home, const State& s) {
  if (base::Error err = CheckName(s.Name)) return err;
  base::Result<base::fs::Root> dir = base::fs::Root::Create(StatesDir(home), 0755);
  if (!dir) return dir.error();
  // The text is complete before the file is touched, so an encoding failure leaves the earlier
  // record in place.
  base::Result<std::string> text = base::json::Encode(ToJSON(s));
  if (!text) return text.error();
  const std::string name = s.Name + std::string(kSuffix);
  return dir->WriteFileAtomic(name, *text + "\n", "." + name + ".tmp*", 0600);
}

base::Result<std::vector<State>> ListStates(const std::string& home) {
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(StatesDir(home));
  if (!entries) {
    if (base::fs::IsNotExist(entries.error())) return std::vector<State>{};
    return std::unexpected(entries.error());
  }
  std::vector<State> out;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(kSuffix)) continue;
    const std::string stem = e.name.substr(0, e.name.size() - kSuffix.size());
    // ReadState would refuse such a stem with an error, and that error would end the whole
    // listing.
    if (!ValidName(stem)) continue;
    base::Result<ReadResult> read = ReadState(home, stem);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(read->Record));
  }
  // Orders by the name stored inside each record, not by the file stem; records with equal names
  // keep the order of the directory entries.
  std::ranges::stable_sort(out, {}, &State::Name);
  return out;
}

}  // namespace qob::planfile
