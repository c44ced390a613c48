/*
 * Builds schema descriptions and finds the keys of a YAML text that a schema does not list.
 * UnknownKeysFile reads the text, UnknownKeys parses it, and Walk then descends the node tree and
 * the schema side by side. For a record key Walk asks FieldType: a null answer is reported, a type
 * steers the next step down. The recursion shares one path and one result vector, so a level has
 * to undo its change to the path before it returns.
 */
#include "core/config/schema.hpp"

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/strings.hpp"
#include "core/base/yaml.hpp"

namespace qob::core::config {
namespace yaml = base::yaml;
namespace {

// A node whose kind does not fit its schema type ends the descent without a report. That includes
// an alias, whose kind is neither mapping nor sequence.
void Walk(const yaml::Node& node, std::vector<std::string>& path, const Schema& type,
          std::vector<UnknownKey>& out) {
  switch (type.kind) {
    case Schema::Kind::kOpaque:
      return;
    case Schema::Kind::kRecord:
      if (node.kind != yaml::Kind::kMapping) return;
      // Children of a mapping alternate key and value, hence the step of two.
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const yaml::Node& key = node.children[i];
        path.push_back(key.value);
        if (const Schema* field = FieldType(type, key.value)) {
          Walk(node.children[i + 1], path, *field, out);
        } else {
          // Nothing below an unknown key is visited, so a misspelt section gives one entry, not
          // one per key inside it.
          out.push_back({base::Join(path, "."), key.line, ""});
        }
        path.pop_back();
      }
      return;
    case Schema::Kind::kMap:
      if (node.kind != yaml::Kind::kMapping) return;
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        path.push_back(node.children[i].value);
        Walk(node.children[i + 1], path, *type.element, out);
        path.pop_back();
      }
      return;
    case Schema::Kind::kList:
      if (node.kind != yaml::Kind::kSequence) return;
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (path.empty()) {
          Walk(node.children[i], path, *type.element, out);
          continue;
        }
        // The index joins the list's own segment, so no dot comes before it: registries becomes
        // registries[1], and a list inside a list gives a[0][1]. Restoring the saved text keeps
        // the next index from being appended to this one.
        const std::string saved = path.back();
        path.back() = fmt::format("{}[{}]", saved, i);
        Walk(node.children[i], path, *type.element, out);
        path.back() = saved;
      }
      return;
  }
}

}  // namespace

const Schema* FieldType(const Schema& record, std::string_view key) {
  if (record.kind != Schema::Kind::kRecord) return nullptr;
  for (const SchemaField& f : record.fields) {
    if (!f.Inline) {
      if (f.Key == key && f.Key != "-") return f.Type.get();
      continue;
    }
    // An inline map ends the search, so fields declared after it are never reached; a miss in an
    // inline record only moves on to the next field.
    if (f.Type->kind == Schema::Kind::kMap) return f.Type->element.get();
    if (const Schema* found = FieldType(*f.Type, key)) return found;
  }
  return nullptr;
}

SchemaPtr OpaqueSchema() {
  static const SchemaPtr kOpaque = std::make_shared<const Schema>();
  return kOpaque;
}

SchemaPtr AnySchema() {
  static const SchemaPtr kAny = [] {
    auto s = std::make_shared<Schema>();
    s->open = true;
    return SchemaPtr(std::move(s));
  }();
  return kAny;
}

SchemaPtr RecordSchema(std::vector<SchemaField> fields) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::kRecord;
  s->fields = std::move(fields);
  return s;
}

SchemaPtr OneOfSchema(std::vector<SchemaField> fields) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::kRecord;
  s->fields = std::move(fields);
  s->one_of = true;
  return s;
}

SchemaPtr MapSchema(SchemaPtr element) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::kMap;
  s->element = std::move(element);
  return s;
}

SchemaPtr ListSchema(SchemaPtr element) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::kList;
  s->element = std::move(element);
  return s;
}

std::string UnknownKey::String() const {
  if (!Layer.empty()) return fmt::format("{} ({}, line {})", Key, Layer, Line);
  return fmt::format("{} (line {})", Key, Line);
}

base::Result<std::vector<UnknownKey>> UnknownKeys(std::string_view data, const Schema* schema) {
  base::Result<yaml::Tree> tree = yaml::Parse(data);
  if (!tree) return std::unexpected(base::Errorf("parsing: {}", tree.error()));
  std::vector<UnknownKey> out;
  // Empty() has to be tested before root() is dereferenced.
  if (schema == nullptr || tree->Empty() || tree->root()->children.empty()) return out;
  const yaml::Node& root = tree->root()->children.front();
  if (root.kind != yaml::Kind::kMapping) return out;
  std::vector<std::string> path;
  Walk(root, path, *schema, out);
  return out;
}

base::Result<std::vector<UnknownKey>> UnknownKeysFile(const std::string& path,
                                                      const Schema* schema) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return UnknownKeys(*data, schema);
}

}  // namespace qob::core::config
