/*
 * Turns the JSON text of an image configuration into an ImageConfig. DecodeImageConfig parses the
 * text and gives the document to the FromJSON overload for the outermost object, which calls the
 * other overloads for nested objects and history entries. Each overload first checks that its
 * value is an object, then reads member by member and stops at the first error. The target may be
 * partly filled by then, so the decoder returns the error alone and drops the record.
 */
#include "internal/ociclient/image_config.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace qob::ociclient {
namespace {

namespace json = base::json;

// The member names of an object used as a set ({"80/tcp": {}}).
base::Error KeysField(const base::json::Value& object, std::string_view key,
                      std::vector<std::string>& out) {
  return json::Field(object, key, [&](const base::json::Value& member) -> base::Error {
    // An array such as ["80/tcp"] is refused here instead of being taken as a list of names.
    if (!member.is_object()) return json::TypeError(member, "object");
    // Just the names count and the values are not looked at: {"80/tcp": {}, "53/udp": {}} appends
    // "80/tcp" and then "53/udp", in document order.
    for (const auto& [name, value] : member.items()) out.push_back(name);
    return {};
  });
}

base::Error FromJSON(const base::json::Value& v, ContainerConfig& c) {
  if (!v.is_object()) return json::TypeError(v, "ContainerConfig");
  if (base::Error e = json::Field(v, "User", c.User)) return e;
  if (base::Error e = KeysField(v, "ExposedPorts", c.ExposedPorts)) return e;
  if (base::Error e = json::Field(v, "Env", c.Env)) return e;
  if (base::Error e = json::Field(v, "Entrypoint", c.Entrypoint)) return e;
  // Cmd is an optional, so a JSON null leaves it unset, which stays distinct from a list with no
  // entries.
  if (base::Error e = json::Field(v, "Cmd", c.Cmd)) return e;
  if (base::Error e = KeysField(v, "Volumes", c.Volumes)) return e;
  if (base::Error e = json::Field(v, "WorkingDir", c.WorkingDir)) return e;
  if (base::Error e = json::Field(v, "Labels", c.Labels)) return e;
  if (base::Error e = json::Field(v, "StopSignal", c.StopSignal)) return e;
  return json::Field(v, "ArgsEscaped", c.ArgsEscaped);
}

base::Error FromJSON(const base::json::Value& v, RootFS& r) {
  if (!v.is_object()) return json::TypeError(v, "RootFS");
  if (base::Error e = json::Field(v, "type", r.Type)) return e;
  return json::Field(v, "diff_ids", r.DiffIDs);
}

base::Error FromJSON(const base::json::Value& v, History& h) {
  if (!v.is_object()) return json::TypeError(v, "History");
  if (base::Error e = json::Field(v, "created", h.Created)) return e;
  if (base::Error e = json::Field(v, "created_by", h.CreatedBy)) return e;
  if (base::Error e = json::Field(v, "author", h.Author)) return e;
  if (base::Error e = json::Field(v, "comment", h.Comment)) return e;
  return json::Field(v, "empty_layer", h.EmptyLayer);
}

base::Error FromJSON(const base::json::Value& v, ImageConfig& c) {
  if (!v.is_object()) return json::TypeError(v, "Image");
  if (base::Error e = json::Field(v, "created", c.Created)) return e;
  if (base::Error e = json::Field(v, "author", c.Author)) return e;
  if (base::Error e = json::Field(v, "architecture", c.Architecture)) return e;
  if (base::Error e = json::Field(v, "os", c.OS)) return e;
  // The dot is part of the member name; this is not a path into "os", which is a plain string.
  if (base::Error e = json::Field(v, "os.version", c.OSVersion)) return e;
  if (base::Error e = json::Field(v, "os.features", c.OSFeatures)) return e;
  if (base::Error e = json::Field(v, "variant", c.Variant)) return e;
  if (base::Error e = json::Field(
          v, "config", [&](const base::json::Value& m) { return FromJSON(m, c.Config); }))
    return e;
  if (base::Error e = json::Field(
          v, "rootfs", [&](const base::json::Value& m) { return FromJSON(m, c.RootFS); }))
    return e;
  return json::Field(v, "history", [&](const base::json::Value& m) {
    return json::Elements(m, [&](const base::json::Value& element) {
      // A fresh record per element keeps members of one entry from carrying over to the next, and
      // it is appended only once it has decoded without error.
      History h;
      if (base::Error e = FromJSON(element, h)) return e;
      c.History.push_back(std::move(h));
      return base::Error();
    });
  });
}

}  // namespace

base::Result<ImageConfig> DecodeImageConfig(std::string_view text) {
  base::Result<base::json::Value> doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  ImageConfig c;
  if (base::Error err = FromJSON(*doc, c)) return std::unexpected(err);
  return c;
}

}  // namespace qob::ociclient
