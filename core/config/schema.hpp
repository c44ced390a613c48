#pragma once

// A description of the record a settings file decodes into, and the scan
// that finds the keys of a file that the record does not know (and that a
// decode would therefore ignore without a word).
//
// A type is a record (fields with their YAML keys), a map from text keys to
// an element type, a list of an element type, or opaque (a scalar, any
// value, or a type that decodes itself): nothing below an opaque type is
// examined. Descriptions are immutable once built and may be shared.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::core::config {

struct Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

struct SchemaField {
  std::string Key;      // the YAML key
  SchemaPtr Type;       // never null
  bool Inline = false;  // the field's own keys (or any key, for a map) stand in the record
};

struct Schema {
  enum class Kind { kOpaque, kRecord, kMap, kList };
  Kind kind = Kind::kOpaque;
  std::vector<SchemaField> fields;  // kRecord, in declaration order
  SchemaPtr element;                // kMap and kList
  // kRecord: its fields are alternatives, a file sets one of them.
  bool one_of = false;
  // kOpaque: holds any value or decodes itself, so every key below it is
  // one the program reads; false for a scalar.
  bool open = false;
};

// Builders.
SchemaPtr OpaqueSchema();
SchemaPtr AnySchema();  // kOpaque with open set
SchemaPtr RecordSchema(std::vector<SchemaField> fields);
SchemaPtr OneOfSchema(std::vector<SchemaField> fields);  // kRecord with one_of set
SchemaPtr MapSchema(SchemaPtr element);
SchemaPtr ListSchema(SchemaPtr element);

// The type of the field that key selects in a record, or null when record
// is no record or has no such field: the first field in declaration order
// whose key equals key exactly ("-" never matches); an inline map field
// takes every key, an inline record is searched in place.
const Schema* FieldType(const Schema& record, std::string_view key);

// One key of a file that the record does not know.
struct UnknownKey {
  // Dotted path of the key, with list positions (from 0) in square brackets
  // behind the list's key: registries[1].name.
  std::string Key;
  int Line = 0;       // 1-based line of the key
  std::string Layer;  // the layer's name; empty when one file is examined

  // "key (layer, line N)", or "key (line N)" without a layer.
  std::string String() const;
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

// The unknown keys of a YAML text, in document order. A parse failure is
// "parsing: <cause>"; a document without a root mapping, or no schema,
// gives none. Aliases and mismatched shapes (a scalar where a record is
// expected) are not examined: decoding reports those.
base::Result<std::vector<UnknownKey>> UnknownKeys(std::string_view data, const Schema* schema);

// UnknownKeys of a file; read errors are returned as they come.
base::Result<std::vector<UnknownKey>> UnknownKeysFile(const std::string& path,
                                                      const Schema* schema);

}  // namespace qob::core::config
