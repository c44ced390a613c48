#include "core/configcmd/upgrade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/base/strings.hpp"
#include "core/base/yaml.hpp"
#include "core/config/value.hpp"

namespace qob::core::configcmd {
namespace yaml = base::yaml;
namespace {

// Leading spaces of a line (tabs do not count).
int indentOf(std::string_view line) {
  std::size_t n = line.find_first_not_of(' ');
  return static_cast<int>(n == std::string_view::npos ? line.size() : n);
}

bool IsCommentLine(std::string_view line) {
  std::size_t n = line.find_first_not_of(" \t");
  return n != std::string_view::npos && line[n] == '#';
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string TrimTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

// The document's root when it is a mapping, else null.
const yaml::Node* docMapping(const yaml::Tree& tree) {
  if (tree.Empty() || tree.root()->children.empty()) return nullptr;
  const yaml::Node& root = tree.root()->children.front();
  return root.kind == yaml::Kind::kMapping ? &root : nullptr;
}

// The index of the first key of a mapping whose text is key, or -1.
int lookup(const yaml::Node& mapping, std::string_view key) {
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const yaml::Node& k = mapping.children[i];
    if (k.kind == yaml::Kind::kScalar && k.value == key) return static_cast<int>(i);
  }
  return -1;
}

// The last line a node reaches: its own, a block scalar's content lines,
// and the lines of everything below it.
int lastLine(const yaml::Node& node) {
  int last = node.line;
  if (node.kind == yaml::Kind::kScalar &&
      (node.style == yaml::Style::kLiteral || node.style == yaml::Style::kFolded)) {
    std::string value = TrimTrailingNewlines(node.value);
    last += static_cast<int>(std::count(value.begin(), value.end(), '\n')) + 1;
  }
  for (const yaml::Node& child : node.children) last = std::max(last, lastLine(child));
  return last;
}

// The 1-based number of a block's last line: last, then every comment
// line right after it that is indented at least min_indent.
int blockEnd(const std::vector<std::string>& lines, int last, int min_indent) {
  int i = last;  // 0-based index of the line after the 1-based line last
  while (i >= 0 && i < static_cast<int>(lines.size()) && IsCommentLine(lines[i]) &&
         indentOf(lines[i]) >= min_indent) {
    ++i;
  }
  return i;
}

// Whether a comment line "#key:" or "# key:" (one white-space character at
// most) stands at exactly indent between the level's first and last line.
bool mentioned(const std::vector<std::string>& lines, int first, int last, int indent,
               std::string_view key) {
  for (int i = std::max(first - 1, 0); i < last && i < static_cast<int>(lines.size()); ++i) {
    std::string_view line = lines[i];
    if (indentOf(line) != indent) continue;
    line.remove_prefix(indent);
    if (!line.starts_with('#')) continue;
    line.remove_prefix(1);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\r' || line[0] == '\n' ||
                          line[0] == '\f')) {
      if (line.substr(1).starts_with(key) && line.substr(1 + key.size()).starts_with(':')) {
        return true;
      }
    }
    if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) return true;
  }
  return false;
}

// The template's text of one entry, relative to its key's column: the
// comment lines directly above the key at its indentation, the key's line,
// the value and the comment lines after it indented deeper than the key.
// Empty when the entry does not start its own line (a flow mapping).
std::vector<std::string> EntrySource(const std::vector<std::string>& lines, const yaml::Node& key,
                                     const yaml::Node& value) {
  const int key_indent = key.column - 1;
  const int key_index = key.line - 1;
  if (key_index < 0 || key_index >= static_cast<int>(lines.size()) ||
      indentOf(lines[key_index]) != key_indent) {
    return {};
  }
  int head = key_index;
  while (head > 0 && IsCommentLine(lines[head - 1]) && indentOf(lines[head - 1]) == key_indent) {
    --head;
  }
  const int end = blockEnd(lines, std::max(key.line, lastLine(value)), key_indent + 1);
  std::vector<std::string> out;
  for (int i = head; i < end; ++i) {
    const std::string& line = lines[i];
    out.push_back(line.substr(std::min(indentOf(line), key_indent)));
  }
  return out;
}

// The entry written as YAML without comments, for entries that EntrySource
// cannot take from the template's lines.
std::vector<std::string> EntryEmitted(const yaml::Node& key, const yaml::Node& value) {
  yaml::Node entry;
  entry.kind = yaml::Kind::kMapping;
  entry.style = yaml::Style::kBlock;
  entry.children = {key, value};
  return base::SplitLines(TrimTrailingNewlines(config::EmitYAML(entry, 2)));
}

// The commented-out block of a template entry at indent.
std::string render(const std::vector<std::string>& template_lines, const yaml::Node& key,
                   const yaml::Node& value, int indent) {
  std::vector<std::string> source = EntrySource(template_lines, key, value);
  if (source.empty()) source = EntryEmitted(key, value);
  const std::string pad(indent, ' ');
  std::string out;
  for (const std::string& line : source) {
    if (IsBlank(line)) continue;
    out += pad + (line.starts_with('#') ? line : "# " + line) + "\n";
  }
  return out;
}

struct Comparison {
  const std::vector<std::string>& file_lines;
  const std::vector<std::string>& template_lines;
  std::vector<Addition> additions;
};

void compare(Comparison& c, std::vector<std::string>& path, const config::Schema* type,
             const yaml::Node& file, const yaml::Node& tmpl, int indent, int first, int last,
             int insert) {
  const bool chosen = type != nullptr && type->kind == config::Schema::Kind::kRecord &&
                      type->one_of && !file.children.empty();
  for (std::size_t i = 0; i + 1 < tmpl.children.size(); i += 2) {
    const yaml::Node& tkey = tmpl.children[i];
    const yaml::Node& tvalue = tmpl.children[i + 1];
    const config::Schema* field = nullptr;
    if (type != nullptr) {
      field = config::FieldType(*type, tkey.value);
      if (field == nullptr) continue;
    }
    path.push_back(tkey.value);
    const int at = lookup(file, tkey.value);
    if (at >= 0) {
      const yaml::Node& fkey = file.children[at];
      const yaml::Node& fvalue = file.children[at + 1];
      if (fvalue.kind == yaml::Kind::kMapping && tvalue.kind == yaml::Kind::kMapping &&
          fvalue.style != yaml::Style::kFlow &&
          (field == nullptr || field->kind == config::Schema::Kind::kRecord)) {
        const int nested =
            fvalue.children.empty() ? indent + 2 : fvalue.children.front().column - 1;
        const int end = blockEnd(c.file_lines, lastLine(fvalue), nested);
        compare(c, path, field, fvalue, tvalue, nested, fkey.line, end, end);
      }
    } else if (!chosen && !mentioned(c.file_lines, first, last, indent, tkey.value)) {
      c.additions.push_back(
          {base::Join(path, "."), render(c.template_lines, tkey, tvalue, indent), insert});
    }
    path.pop_back();
  }
}

// The YAML values of a text, null for no document.
base::Result<config::Value> ValuesOf(std::string_view text) {
  base::Result<yaml::Tree> tree = yaml::Parse(text);
  if (!tree) return std::unexpected(tree.error());
  if (tree->Empty()) return config::Value();
  return config::FromNode(*tree->root());
}

}  // namespace

UnknownResult UnknownCheck(const std::string& path, const config::Schema* schema) {
  base::Result<std::vector<UnknownKey>> keys = UnknownKeysFile(path, schema);
  if (!keys) return {false, keys.error().message()};
  if (keys->empty()) return {true, ""};
  std::string note = "ignored, the defaults apply: ";
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (i > 0) note += ", ";
    note += (*keys)[i].String();
  }
  return {false, note};
}

base::Result<std::vector<Addition>> Missing(std::string_view file, std::string_view full,
                                            const config::Schema* schema) {
  base::Result<yaml::Tree> file_tree = yaml::Parse(file);
  if (!file_tree) return std::unexpected(base::Errorf("parsing: {}", file_tree.error()));
  base::Result<yaml::Tree> template_tree = yaml::Parse(full);
  if (!template_tree) {
    return std::unexpected(base::Errorf("parsing the full template: {}", template_tree.error()));
  }
  const yaml::Node* template_root = docMapping(*template_tree);
  if (template_root == nullptr) return std::vector<Addition>{};
  const std::vector<std::string> file_lines = base::SplitLines(file);
  const std::vector<std::string> template_lines = base::SplitLines(full);
  yaml::Node empty;
  empty.kind = yaml::Kind::kMapping;
  const yaml::Node* file_root = docMapping(*file_tree);
  if (file_root == nullptr) {
    if (!file_tree->Empty() && !file_tree->root()->children.empty()) {
      return std::unexpected(base::Errorf("top level is not a mapping"));
    }
    file_root = &empty;
  }
  Comparison c{file_lines, template_lines, {}};
  std::vector<std::string> path;
  compare(c, path, schema, *file_root, *template_root, 0, 1, static_cast<int>(file_lines.size()),
          0);
  return std::move(c.additions);
}

std::string Apply(std::string_view file, const std::vector<Addition>& additions) {
  std::vector<std::string> lines = base::SplitLines(file);
  std::string tail;
  std::map<int, std::string, std::greater<>> groups;  // insertion line, bottom up
  for (const Addition& a : additions) {
    if (a.AfterLine == 0) {
      tail += "\n" + a.Text;
    } else {
      groups[a.AfterLine] += a.Text;
    }
  }
  for (const auto& [line, text] : groups) {
    std::vector<std::string> block = base::SplitLines(TrimTrailingNewlines(text));
    const std::size_t at = std::min<std::size_t>(line, lines.size());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  }
  std::string out = base::JoinLines(lines);
  if (!tail.empty()) out = TrimTrailingNewlines(out) + "\n" + tail;
  return out;
}

base::Result<std::string> ApplyChecked(std::string_view file,
                                       const std::vector<Addition>& additions) {
  std::string out = Apply(file, additions);
  base::Result<config::Value> before = ValuesOf(file);
  base::Result<config::Value> after = ValuesOf(out);
  if (before && after && *before == *after) return out;
  std::string keys;
  for (const Addition& a : additions) keys += (keys.empty() ? "" : ", ") + a.Key;
  return std::unexpected(
      base::Errorf("cannot place the added options without changing what the file says: {}", keys));
}

}  // namespace qob::core::configcmd
