#pragma once

// JSON output and lenient typed reading over nlohmann's ordered_json values.
//
// Output: Encode writes a value byte for byte as the encoding/json package
// of the Go language does (members in the order they were built, HTML
// characters and U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, floats in
// the shortest form that reads back the same). Records build their value
// with their fields in order and their omit rules (PutIfNotEmpty for the
// members left out when empty), then call Encode.
//
// Reading: Parse, then the Field helpers, which find members without regard
// to letter case (an exact match preferred), leave a field unchanged for a
// missing member or null, and refuse a value of the wrong JSON type, a
// non-integral or out-of-range number for an integer field, with errors of
// the form "json: cannot unmarshal string into field files.size of type int64".
//
// This header only forward-declares nlohmann's types; code that builds or
// inspects values includes <nlohmann/json.hpp> in its .cpp file.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/io.hpp"

namespace qob::base::json {

using Value = nlohmann::ordered_json;

struct EncodeOptions {
  // Write <, > and & as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // Two blanks of indentation per level; false for the compact form.
  bool indent = true;
};

// The Go-compatible text of value, with no trailing newline. Fails only for
// a NaN or infinite float ("json: unsupported value: NaN").
Result<std::string> Encode(const Value& value, const EncodeOptions& options = {});

// The elements of one array of a value being encoded, made one at a time as
// they are written, so that a long list of records is never held whole as
// a tree: array points to the array within the value (its own elements are
// not written), and element(i) makes element i of size.
struct ArraySource {
  const Value* array = nullptr;
  std::size_t size = 0;
  std::function<Value(std::size_t i)> element;
};

// Encode, with the elements of source written in place of those of
// source.array: the same text as Encode of the value holding them.
Result<std::string> Encode(const Value& value, const EncodeOptions& options,
                           const ArraySource& source);

// That text written to out in pieces of about 64 KiB as it is made, so that
// it is never held whole either; out is not flushed. An error is Encode's
// or the first of out's, after which nothing more is written.
Error Encode(const Value& value, const EncodeOptions& options, const ArraySource& source,
             Writer& out);

// Parses a whole JSON text; errors read "json: <reason>" with the position.
// Invalid UTF-8 in strings, a leading byte order mark and nesting deeper
// than 64 levels ("json: exceeded max depth") are refused. A member named
// twice in one object keeps the last value.
Result<Value> Parse(std::string_view text);

// Parse with choices.
struct ParseOptions {
  // An object that names a member twice, also under simple case folding
  // (Member's matching), is refused: "json: duplicate member %q". For texts
  // whose members are looked up without regard to case, where one reader
  // taking the first and another the last could differ.
  bool unique = false;
  // The text must hold one value and nothing else; false: the value at its
  // start is parsed, and what follows is not read (a stream's first value).
  bool whole = true;
};
Result<Value> Parse(std::string_view text, const ParseOptions& options);

// Takes the elements of chosen arrays as Parse reads them, for a text whose
// arrays are too large to hold twice, as a tree and as the records decoded
// from it. An array is chosen when it is the value of a member of the
// top-level object whose name wants accepts (members holding anything else
// stay in the tree).
struct ArraySink {
  std::function<bool(std::string_view name)> wants;
  // A chosen array of the member name starts (a member named twice starts
  // again: the tree keeps its last value).
  std::function<void(std::string_view name)> begin;
  // The next element of the chosen array of the member name, whole; it is
  // freed when the call returns.
  std::function<void(std::string_view name, const Value& element)> element;
};

// Parse, with the elements of the arrays that sink chooses handed to it one
// by one and left out of the tree, where such a member holds an empty
// array. Everything else is as Parse(text, options) reads it: the same
// errors (a syntax error after elements were handed on still fails the
// parse), the same depth bound and rule on members named twice, counted
// over the whole text.
Result<Value> Parse(std::string_view text, const ParseOptions& options, const ArraySink& sink);

// The same of the text that read gives, read in pieces of 64 KiB and never
// held whole; an error of read is returned as it is.
Result<Value> Parse(const ReadFunc& read, const ParseOptions& options, const ArraySink& sink);

// The raw text with insignificant white space removed, numbers and strings
// kept exactly as written; an error when it is not valid JSON.
Result<std::string> Compact(std::string_view raw);

// A value that Encode writes as the JSON text raw itself: compacted, numbers
// and strings as written (2.0 stays 2.0, 1e3 stays 1e3), with <, >, & and
// U+2028/U+2029 escaped under escape_html and indented with the value around
// it. Use it to embed a document whose bytes must survive, such as a
// predicate in a statement. An error when raw is not valid JSON.
Result<Value> Raw(std::string_view raw);

// Sets the member key of object to the value unless the value is empty: the
// omit-empty rule of records, for which an empty text, list or map and a
// nested value that is null or an empty array or object are left out. A new
// member goes after those built before it; one already there keeps its place.
// Other values (a map of numbers, a list of records) are converted to a Value
// first, so what converts to an empty array or object is left out too.
void PutIfNotEmpty(Value& object, std::string_view key, const std::string& text);
void PutIfNotEmpty(Value& object, std::string_view key, const std::vector<std::string>& list);
void PutIfNotEmpty(Value& object, std::string_view key,
                   const std::map<std::string, std::string>& map);
void PutIfNotEmpty(Value& object, std::string_view key, const Value& value);

// The member of object named key: the exact name, else the first whose name
// equals key under simple case folding; null when there is none or object is
// not an object.
const Value* Member(const Value& object, std::string_view key);

// The name of the member that Member finds; null when there is none.
const std::string* MemberName(const Value& object, std::string_view key);

// Reads the member key of object into out (see the header comment). object
// itself must be an object; a non-object is a type error for the record
// (JSON null has no members and leaves out unchanged).
Error Field(const Value& object, std::string_view key, std::string& out);
Error Field(const Value& object, std::string_view key, bool& out);
Error Field(const Value& object, std::string_view key, int64_t& out);
Error Field(const Value& object, std::string_view key, int& out);
Error Field(const Value& object, std::string_view key, uint32_t& out);
Error Field(const Value& object, std::string_view key, uint64_t& out);
Error Field(const Value& object, std::string_view key, std::vector<std::string>& out);
Error Field(const Value& object, std::string_view key,
            std::optional<std::vector<std::string>>& out);
Error Field(const Value& object, std::string_view key, std::map<std::string, std::string>& out);

// Reads the member key with decode, which is called only for a present,
// non-null member; type errors it returns are reported under key's path.
// Use it for nested records and lists of records.
Error Field(const Value& object, std::string_view key,
            const std::function<Error(const Value& member)>& decode);

// Calls decode for every element of a JSON array; null is an empty array;
// any other kind is a type error ("array").
Error Elements(const Value& array, const std::function<Error(const Value& element)>& decode);

// The type error of a record decoder: value of the wrong kind for a record
// of the named type. At the top it reads "json: cannot unmarshal string into
// value of type Manifest"; under Field it gets the member's path ("... into
// field files of type File").
Error TypeError(const Value& value, std::string_view type);

// The first check of a record decoder (a FromJSON function) of the named
// type: no error for an object, and none for null, which reads as the zero
// record (every Field of a null value leaves its field unchanged), so that
// null in place of a record or of a list's record element is no failure;
// TypeError for any other kind.
Error CheckRecord(const Value& value, std::string_view type);

// The payload of every type error.
struct UnmarshalTypeError {
  // The JSON kind found: "string", "number", ...; for a number that does not
  // fit an integer field, "number " and its value (integers in decimal,
  // floats in Encode's form: the source text of a float is not kept, so 1e3
  // reads "number 1000").
  std::string value;
  std::string type;   // the wanted type: "string", "int64", "array", a record name
  std::string field;  // the dotted field path, empty at the top
};

}  // namespace qob::base::json
