#include "core/base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Nesting deeper than this is refused when parsing. Every document the
// program reads (manifests, indexes, signatures, statements, records,
// request bodies) nests a dozen levels at most; the bound keeps the
// recursion of everything that walks or copies a parsed value (the JSON
// library copies an ordered object's members recursively) a few frames
// deep, however the text was made.
constexpr std::size_t kMaxDepth = 64;

// The subtype of the binary values that hold a raw JSON text (see Raw).
constexpr std::uint64_t kRawSubtype = 0x4a53;

// Follows a JSON text byte by byte and tells which bytes belong to string
// literals, so that a pass over the text leaves them as they are.
struct StringTracker {
  // Advances over c; true when c is part of a string literal, its quotes
  // included.
  bool Inside(char c) {
    if (!in_string) {
      in_string = c == '"';
      return in_string;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
    return true;
  }

  bool in_string = false;
  bool escaped = false;  // the previous byte of the string was an unescaped backslash
};

// ---- Output ----

// A float64 as Go's encoding/json writes it: the shortest digits that read
// back the same, in fixed notation unless the magnitude is below 1e-6 or at
// least 1e21, where the exponent form is used with a one-digit negative
// exponent kept short (1e-7, not 1e-07). Fixed notation pads the shortest
// digits with zeros (1.2345678901234568e20 is 123456789012345680000), which
// to_chars' fixed form does not do, so it is built from the exponent form.
std::string FormatFloat(double f) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // sci is [-]d[.ddd]e(+|-)dd: split it into sign, digits and exponent.
  std::string_view text = sci;
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
  return out;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  const auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      flush(i);
      out.push_back('\\');
      switch (b) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out += "u00";
          AppendHexByte(out, b);
          break;
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush(i);
  out.push_back('"');
}

// Writes values with an explicit stack of open arrays and objects, so that
// deep nesting costs heap, not call stack.
class Encoder {
 public:
  // With a writer, the text goes to it in pieces as it is written (see
  // Write), else it is kept whole for Take.
  Encoder(const EncodeOptions& options, const ArraySource* source, Writer* writer)
      : options_(options), source_(source), writer_(writer) {}

  Error Write(const Value& root) {
    const Value* next = &root;
    while (true) {
      if (next != nullptr) {
        if (Error err = Open(*next)) return err;
        next = nullptr;
      }
      if (writer_ != nullptr && (out_.size() >= kPiece || open_.empty())) {
        if (Error err = writer_->Write(out_)) return err;
        out_.clear();
      }
      if (open_.empty()) return {};
      Frame& top = open_.back();
      if (top.made) {
        next = NextMade(top);
        continue;
      }
      const bool is_object = top.value->is_object();
      if (top.it == top.value->cend()) {
        NewLine(open_.size() - 1);
        out_.push_back(is_object ? '}' : ']');
        open_.pop_back();
        continue;
      }
      if (top.it != top.value->cbegin()) out_.push_back(',');
      NewLine(open_.size());
      if (is_object) {
        AppendString(out_, top.it.key(), options_.escape_html);
        out_ += options_.indent ? ": " : ":";
      }
      next = &*top.it;
      ++top.it;
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    const Value* value;        // the array or object being written
    Value::const_iterator it;  // its next element or member
    bool made = false;         // the array of source_, whose elements it makes
    std::size_t next = 0;      // the index of the next element made
  };

  // The next element of the array of source_ (top) to write, or null when
  // the array is closed.
  const Value* NextMade(Frame& top) {
    if (top.next == source_->size) {
      NewLine(open_.size() - 1);
      out_.push_back(']');
      open_.pop_back();
      return nullptr;
    }
    if (top.next != 0) out_.push_back(',');
    NewLine(open_.size());
    // Written whole before the next is made: only one is held at a time.
    made_ = source_->element(top.next++);
    return &made_;
  }

  // Writes a scalar or an empty container whole; opens any other container.
  Error Open(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        return {};
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return {};
      case Value::value_t::number_integer:
        fmt::format_to(std::back_inserter(out_), "{}", v.get<int64_t>());
        return {};
      case Value::value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out_), "{}", v.get<uint64_t>());
        return {};
      case Value::value_t::number_float: {
        const double f = v.get<double>();
        if (std::isnan(f)) return NewError("json: unsupported value: NaN");
        if (std::isinf(f)) {
          return NewError(f > 0 ? "json: unsupported value: +Inf"
                                : "json: unsupported value: -Inf");
        }
        out_ += FormatFloat(f);
        return {};
      }
      case Value::value_t::string:
        AppendString(out_, v.get_ref<const std::string&>(), options_.escape_html);
        return {};
      case Value::value_t::array:
      case Value::value_t::object:
        if (source_ != nullptr && &v == source_->array) {
          out_ += source_->size == 0 ? "[]" : "[";
          if (source_->size != 0) open_.push_back({&v, v.cbegin(), true});
        } else if (v.empty()) {
          out_ += v.is_object() ? "{}" : "[]";
        } else {
          out_.push_back(v.is_object() ? '{' : '[');
          open_.push_back({&v, v.cbegin()});
        }
        return {};
      case Value::value_t::binary: {
        const Value::binary_t& bytes = v.get_binary();
        if (!bytes.has_subtype() || bytes.subtype() != kRawSubtype) {
          return NewError("json: unsupported type: binary");
        }
        WriteRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return {};
      }
      case Value::value_t::discarded:
        break;
    }
    return NewError("json: unsupported value: discarded");
  }

  // Writes the compact JSON text raw at the current depth: HTML characters
  // and line separators escaped under escape_html (as the encoder of the Go
  // language does for embedded raw messages), indented like the values around
  // it, with empty arrays and objects kept as [] and {}.
  void WriteRaw(std::string_view raw) {
    std::size_t depth = open_.size();
    StringTracker strings;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (options_.escape_html) {
        if (c == '<' || c == '>' || c == '&') {
          out_ += "\\u00";
          AppendHexByte(out_, static_cast<unsigned char>(c));
          continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out_ += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          continue;
        }
      }
      if (strings.Inside(c)) {
        out_.push_back(c);
        continue;
      }
      if (!options_.indent) {
        out_.push_back(c);
        continue;
      }
      switch (c) {
        case '{':
        case '[':
          out_.push_back(c);
          if (i + 1 < raw.size() && (raw[i + 1] == '}' || raw[i + 1] == ']')) {
            out_.push_back(raw[++i]);
          } else {
            NewLine(++depth);
          }
          break;
        case '}':
        case ']':
          NewLine(--depth);
          out_.push_back(c);
          break;
        case ',':
          out_.push_back(c);
          NewLine(depth);
          break;
        case ':':
          out_ += ": ";
          break;
        default:
          out_.push_back(c);
          break;
      }
    }
  }

  void NewLine(std::size_t depth) {
    if (!options_.indent) return;
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  }

  // The size of the pieces handed to writer_.
  static constexpr std::size_t kPiece = 64 * 1024;

  const EncodeOptions& options_;
  const ArraySource* source_;  // makes the elements of one array, or null
  Writer* writer_;             // takes the text in pieces, or null
  Value made_;                 // the element of source_ being written
  std::vector<Frame> open_;    // the containers being written, outermost first
  std::string out_;            // the text written so far
};

// ---- Parsing ----

// nlohmann's DOM builder, with errors kept as values instead of thrown, a
// limit on nesting and, when unique, the refusal of a member named twice.
// With a sink, the elements of the arrays it chooses are built one at a
// time apart from the tree and handed to it (see the ArraySink overload of
// Parse); the depth and the member names are counted over the whole text
// all the same.
class DomBuilder {
 public:
  // text_size: the bytes of the text read so far (all of it, once it ends).
  DomBuilder(Value& root, const std::size_t& text_size, bool unique, const ArraySink* sink)
      : tree_(root, /*allow_exceptions_=*/false),
        element_builder_(element_, /*allow_exceptions_=*/false),
        text_size_(text_size),
        unique_(unique),
        sink_(sink) {}

  bool null() { return Scalar(Target().null()); }
  bool boolean(bool val) { return Scalar(Target().boolean(val)); }
  bool number_integer(Value::number_integer_t val) { return Scalar(Target().number_integer(val)); }
  bool number_unsigned(Value::number_unsigned_t val) {
    return Scalar(Target().number_unsigned(val));
  }
  bool number_float(Value::number_float_t val, const std::string& s) {
    return Scalar(Target().number_float(val, s));
  }
  bool string(std::string& val) { return Scalar(Target().string(val)); }
  bool binary(Value::binary_t& val) { return Scalar(Target().binary(val)); }

  bool start_object(std::size_t len) {
    if (!Enter()) return false;
    if (unique_) keys_.emplace_back();
    return Target().start_object(len);
  }
  // A key always belongs to the innermost open container, an object.
  bool key(std::string& name) {
    if (unique_ && !keys_.back().insert(FoldCase(name)).second) {
      error_ = Errorf("json: duplicate member {}", Quote(name));
      return false;
    }
    // A member of the top-level object: its value is an array the sink
    // takes when the sink wants it.
    if (depth_ == 1) {
      wanted_member_ = sink_ != nullptr && sink_->wants(name);
      if (wanted_member_) wanted_ = name;
    }
    return Target().key(name);
  }
  bool end_object() {
    --depth_;
    if (unique_) keys_.pop_back();
    return Target().end_object() && Ended();
  }
  bool start_array(std::size_t len) {
    if (!Enter()) return false;
    if (depth_ == 2 && wanted_member_) {
      // The array goes into the tree empty; its elements go to the sink.
      streaming_ = true;
      sink_->begin(wanted_);
      return tree_.start_array(len);
    }
    return Target().start_array(len);
  }
  bool end_array() {
    --depth_;
    if (streaming_ && depth_ == 1) {
      streaming_ = false;
      return tree_.end_array();
    }
    return Target().end_array() && Ended();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    // nlohmann counts the end of input as one more byte read.
    error_ = ParseErrorText(std::min(position, text_size_), last_token, ex.what());
    return false;
  }

  Error error() const { return error_; }

 private:
  using Builder = nlohmann::detail::json_sax_dom_parser<Value>;

  // The builder of the value being read: the tree's, or inside an array
  // the sink takes, the builder of the current element.
  Builder& Target() { return streaming_ ? element_builder_ : tree_; }

  bool Enter() {
    if (++depth_ > kMaxDepth) {
      error_ = NewError("json: exceeded max depth");
      return false;
    }
    return true;
  }

  // After a scalar: ok, and an element handed on when it was one.
  bool Scalar(bool ok) { return ok && Ended(); }

  // After a value ended: an element of an array the sink takes, directly
  // inside it, is whole and goes to the sink, then out of memory.
  bool Ended() {
    if (streaming_ && depth_ == 2) {
      sink_->element(wanted_, element_);
      element_ = nullptr;
    }
    return true;
  }

  // "json: syntax error at offset N: <reason>" from nlohmann's text, without
  // its exception tag, line and column, and the echo of the input (which
  // may hold any bytes).
  static Error ParseErrorText(std::size_t position, const std::string& last_token,
                              std::string_view what) {
    if (std::size_t tag = what.find("] ");
        what.starts_with("[json.exception.") && tag != what.npos) {
      what.remove_prefix(tag + 2);
    }
    if (!what.starts_with("parse error")) {
      return NewError(fmt::format("json: {} at offset {}", what, position));
    }
    if (std::size_t colon = what.find(": "); colon != what.npos) what.remove_prefix(colon + 2);
    if (std::size_t dash = what.find(" - "); dash != what.npos) what.remove_prefix(dash + 3);
    std::string reason(what);
    const std::string echo = "; last read: '" + last_token + "'";
    if (std::size_t at = reason.find(echo); at != std::string::npos) reason.erase(at, echo.size());
    return NewError(fmt::format("json: syntax error at offset {}: {}", position, reason));
  }

  Builder tree_;                  // builds the returned value
  Value element_;                 // the element of a taken array being read
  Builder element_builder_;       // builds element_
  const std::size_t& text_size_;  // bytes of the text read so far
  const bool unique_;             // refuse a member named twice
  const ArraySink* sink_;         // takes the chosen arrays' elements, or null
  std::size_t depth_ = 0;         // open objects and arrays
  // The folded member names of each open object, innermost last (unique_ only).
  std::vector<std::set<std::string>> keys_;
  std::string wanted_;          // the last top-level member the sink wanted
  bool wanted_member_ = false;  // whether the sink wants that member's array
  bool streaming_ = false;      // inside an array the sink takes
  Error error_;                 // the first failure
};

// ---- Reading ----

std::string Kind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error MakeTypeError(std::string value, std::string_view type, std::string field) {
  std::string message =
      field.empty()
          ? fmt::format("json: cannot unmarshal {} into value of type {}", value, type)
          : fmt::format("json: cannot unmarshal {} into field {} of type {}", value, field, type);
  return WithPayload(std::move(message),
                     UnmarshalTypeError{std::move(value), std::string(type), std::move(field)});
}

// The member key of object, or null when it is missing or JSON null; an
// error when object is neither an object nor null.
Error Lookup(const Value& object, std::string_view key, const Value*& member) {
  member = nullptr;
  if (object.is_null()) return {};
  if (!object.is_object()) return MakeTypeError(Kind(object), "object", "");
  member = Member(object, key);
  if (member != nullptr && member->is_null()) member = nullptr;
  return {};
}

// The text of a number for an error about it: integers in decimal, floats
// in the output form.
std::string NumberText(const Value& v) {
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("{}", v.get<int64_t>());
  return FormatFloat(v.get<double>());
}

template <class T>
Error ReadInteger(const Value& v, std::string_view key, std::string_view type, T& out) {
  if (!v.is_number()) return MakeTypeError(Kind(v), type, std::string(key));
  const auto refuse = [&] {
    return MakeTypeError("number " + NumberText(v), type, std::string(key));
  };
  // A float never reads as an integer, even when it is integral (1e3, 2.0).
  if (v.is_number_float()) return refuse();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return refuse();
    out = static_cast<T>(u);
    return {};
  }
  const int64_t i = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return refuse();
  } else {
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return refuse();
  }
  out = static_cast<T>(i);
  return {};
}

template <class T>
Error IntegerField(const Value& object, std::string_view key, std::string_view type, T& out) {
  const Value* member;
  if (Error err = Lookup(object, key, member); err || member == nullptr) return err;
  return ReadInteger(*member, key, type, out);
}

Error ReadStrings(const Value& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return MakeTypeError(Kind(v), "[]string", std::string(key));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const Value& element : v) {
    // A null element is the zero value, as for any other field.
    if (element.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!element.is_string()) return MakeTypeError(Kind(element), "string", std::string(key));
    items.push_back(element.get<std::string>());
  }
  out = std::move(items);
  return {};
}

}  // namespace

namespace {

Result<std::string> EncodeWith(const Value& value, const EncodeOptions& options,
                               const ArraySource* source) {
  Encoder encoder(options, source, nullptr);
  if (Error err = encoder.Write(value)) return std::unexpected(err);
  return encoder.Take();
}

}  // namespace

Result<std::string> Encode(const Value& value, const EncodeOptions& options) {
  return EncodeWith(value, options, nullptr);
}

Result<std::string> Encode(const Value& value, const EncodeOptions& options,
                           const ArraySource& source) {
  return EncodeWith(value, options, &source);
}

Error Encode(const Value& value, const EncodeOptions& options, const ArraySource& source,
             Writer& out) {
  Encoder encoder(options, &source, &out);
  return encoder.Write(value);
}

namespace {

// A text read in pieces from a ReadFunc, for the parser: the input
// iterators over it (an end iterator, or one that has reached the end,
// equals every other at the end) and the bytes read so far.
class PieceReader {
 public:
  explicit PieceReader(const ReadFunc& read) : read_(read) {}

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    explicit Iterator(PieceReader* reader) : reader_(reader) {}
    reference operator*() const { return reader_->buf_[reader_->pos_]; }
    Iterator& operator++() {
      ++reader_->pos_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return AtEnd() == other.AtEnd(); }

   private:
    bool AtEnd() const { return reader_ == nullptr || !reader_->Fill(); }
    PieceReader* reader_;  // null: the end
  };

  // Whether the text begins with bytes (which are then not consumed).
  bool StartsWith(std::string_view bytes) {
    while (len_ < bytes.size() && More()) {
    }
    return std::string_view(buf_.data(), len_).starts_with(bytes);
  }

  const std::size_t& size() const { return size_; }
  const Error& error() const { return err_; }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  // Whether a byte is at pos_, reading the next piece when none is.
  bool Fill() {
    if (pos_ < len_) return true;
    pos_ = len_ = 0;
    return More();
  }

  // Appends the next piece after the len_ bytes held; false at the end or
  // on an error of read, which is kept.
  bool More() {
    if (err_ || len_ == buf_.size()) return false;
    Result<std::size_t> n = read_(buf_.data() + len_, buf_.size() - len_);
    if (!n) err_ = n.error();
    if (!n || *n == 0) return false;
    len_ += *n;
    size_ += *n;
    return true;
  }

  const ReadFunc& read_;
  std::vector<char> buf_ = std::vector<char>(kPiece);
  std::size_t pos_ = 0;   // the next byte in buf_
  std::size_t len_ = 0;   // the bytes in buf_
  std::size_t size_ = 0;  // the bytes read in all
  Error err_;             // the error of read, which ends the text
};

// Parses the text between first and last, of which text_size bytes are read
// when the parse ends.
template <class Iterator>
Result<Value> ParseRange(Iterator first, Iterator last, const std::size_t& text_size,
                         const ParseOptions& options, const ArraySink* sink) {
  Value root;
  DomBuilder builder(root, text_size, options.unique, sink);
  if (!Value::sax_parse(std::move(first), std::move(last), &builder, Value::input_format_t::json,
                        options.whole)) {
    Error err = builder.error();
    return std::unexpected(err ? err : NewError("json: invalid text"));
  }
  return root;
}

// nlohmann skips a byte order mark; a JSON text must not begin with one.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Error ByteOrderMarkError() {
  return NewError("json: syntax error at offset 1: unexpected byte order mark");
}

Result<Value> ParseWith(std::string_view text, const ParseOptions& options, const ArraySink* sink) {
  if (text.starts_with(kByteOrderMark)) return std::unexpected(ByteOrderMarkError());
  const std::size_t size = text.size();
  return ParseRange(text.begin(), text.end(), size, options, sink);
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  return ParseWith(text, options, nullptr);
}

Result<Value> Parse(std::string_view text, const ParseOptions& options, const ArraySink& sink) {
  return ParseWith(text, options, &sink);
}

Result<Value> Parse(const ReadFunc& read, const ParseOptions& options, const ArraySink& sink) {
  PieceReader reader(read);
  if (reader.StartsWith(kByteOrderMark)) return std::unexpected(ByteOrderMarkError());
  Result<Value> value = ParseRange(PieceReader::Iterator(&reader), PieceReader::Iterator(nullptr),
                                   reader.size(), options, &sink);
  // A text that read cut short reads as one that ended there: its error
  // is read's.
  if (reader.error()) return std::unexpected(reader.error());
  return value;
}

Result<Value> Parse(std::string_view text) { return Parse(text, ParseOptions{}); }

Result<std::string> Compact(std::string_view raw) {
  if (auto parsed = Parse(raw); !parsed) return std::unexpected(parsed.error());
  std::string out;
  out.reserve(raw.size());
  StringTracker strings;
  for (char c : raw) {
    if (!strings.Inside(c) && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    out.push_back(c);
  }
  return out;
}

Result<Value> Raw(std::string_view raw) {
  Result<std::string> compact = Compact(raw);
  if (!compact) return std::unexpected(compact.error());
  return Value::binary(Value::binary_t::container_type(compact->begin(), compact->end()),
                       kRawSubtype);
}

void PutIfNotEmpty(Value& object, std::string_view key, const std::string& text) {
  if (!text.empty()) object[std::string(key)] = text;
}

void PutIfNotEmpty(Value& object, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) object[std::string(key)] = list;
}

// A std::map's members come in ascending key order, as Go writes maps.
void PutIfNotEmpty(Value& object, std::string_view key,
                   const std::map<std::string, std::string>& map) {
  if (!map.empty()) object[std::string(key)] = map;
}

// empty() is true for null and for an empty array or object, false for any
// scalar, so an empty string held in a Value is still set.
void PutIfNotEmpty(Value& object, std::string_view key, const Value& value) {
  if (!value.empty()) object[std::string(key)] = value;
}

namespace {

// The member that Member and MemberName find, or null.
const std::pair<const std::string, Value>* FindMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const std::pair<const std::string, Value>* folded = nullptr;
  for (const auto& member : *object.get_ptr<const Value::object_t*>()) {
    if (member.first == key) return &member;
    if (folded == nullptr && EqualFold(member.first, key)) folded = &member;
  }
  return folded;
}

}  // namespace

const Value* Member(const Value& object, std::string_view key) {
  const auto* member = FindMember(object, key);
  return member == nullptr ? nullptr : &member->second;
}

const std::string* MemberName(const Value& object, std::string_view key) {
  const auto* member = FindMember(object, key);
  return member == nullptr ? nullptr : &member->first;
}

Error Field(const Value& object, std::string_view key, std::string& out) {
  const Value* member;
  if (Error err = Lookup(object, key, member); err || member == nullptr) return err;
  if (!member->is_string()) return MakeTypeError(Kind(*member), "string", std::string(key));
  out = member->get<std::string>();
  return {};
}

Error Field(const Value& object, std::string_view key, bool& out) {
  const Value* member;
  if (Error err = Lookup(object, key, member); err || member == nullptr) return err;
  if (!member->is_boolean()) return MakeTypeError(Kind(*member), "bool", std::string(key));
  out = member->get<bool>();
  return {};
}

Error Field(const Value& object, std::string_view key, int64_t& out) {
  return IntegerField(object, key, "int64", out);
}

Error Field(const Value& object, std::string_view key, int& out) {
  return IntegerField(object, key, "int", out);
}

Error Field(const Value& object, std::string_view key, uint32_t& out) {
  return IntegerField(object, key, "uint32", out);
}

Error Field(const Value& object, std::string_view key, uint64_t& out) {
  return IntegerField(object, key, "uint64", out);
}

Error Field(const Value& object, std::string_view key, std::vector<std::string>& out) {
  const Value* member;
  if (Error err = Lookup(object, key, member); err || member == nullptr) return err;
  return ReadStrings(*member, key, out);
}

Error Field(const Value& object, std::string_view key,
            std::optional<std::vector<std::string>>& out) {
  const Value* member;
  if (Error err = Lookup(object, key, member); err || member == nullptr) return err;
  std::vector<std::string> items;
  if (Error err = ReadStrings(*member, key, items)) return err;
  out = std::move(items);
  return {};
}

Error Field(const Value& object, std::string_view key, std::map<std::string, std::string>& out) {
  const Value* member;
  if (Error err = Lookup(object, key, member); err || member == nullptr) return err;
  if (!member->is_object()) {
    return MakeTypeError(Kind(*member), "map[string]string", std::string(key));
  }
  // Members are added to what out holds; a null member stores the empty text.
  for (const auto& [name, value] : member->items()) {
    if (value.is_null()) {
      out[name].clear();
      continue;
    }
    if (!value.is_string()) return MakeTypeError(Kind(value), "string", std::string(key));
    out[name] = value.get<std::string>();
  }
  return {};
}

Error Field(const Value& object, std::string_view key,
            const std::function<Error(const Value& member)>& decode) {
  const Value* member;
  if (Error err = Lookup(object, key, member); err || member == nullptr) return err;
  Error err = decode(*member);
  // A type error of the nested value is reported under this key's path;
  // any other error (or a type error wrapped in a message) is kept as is.
  const UnmarshalTypeError* type_error = As<UnmarshalTypeError>(err);
  if (type_error == nullptr || !err.Unwrap().empty()) return err;
  std::string field(key);
  if (!type_error->field.empty()) field += "." + type_error->field;
  return MakeTypeError(type_error->value, type_error->type, std::move(field));
}

Error Elements(const Value& array, const std::function<Error(const Value& element)>& decode) {
  if (array.is_null()) return {};
  if (!array.is_array()) return MakeTypeError(Kind(array), "array", "");
  for (const Value& element : array) {
    if (Error err = decode(element)) return err;
  }
  return {};
}

Error TypeError(const Value& value, std::string_view type) {
  return MakeTypeError(Kind(value), type, "");
}

Error CheckRecord(const Value& value, std::string_view type) {
  if (value.is_object() || value.is_null()) return {};
  return TypeError(value, type);
}

}  // namespace qob::base::json
