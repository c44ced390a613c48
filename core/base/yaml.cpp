/*
 * Turns the first document of a YAML text into a tree of nodes and decodes nodes into typed
 * values. Parsing feeds libyaml events to a builder that keeps open collections on a stack,
 * attaches finished nodes to their parents and limits depth and alias growth; aliases become
 * pointers only in a last pass over the whole tree. Scalars keep their text, and their type is
 * worked out anew whenever it is needed. The decoder collects type mismatches so that several can
 * be reported together, while a fatal error takes precedence over them.
 */
#include "core/base/yaml.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "core/base/quote.hpp"

namespace qob::base::yaml {

namespace {

constexpr std::string_view kYAMLTagPrefix = "tag:yaml.org,2002:";
// Ceiling for expansion sizes, which can double with each level of aliases. At half the range, the
// sum of two capped sizes still fits in 64 bits.
constexpr std::uint64_t kSizeCap = std::numeric_limits<std::uint64_t>::max() / 2;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > kSizeCap - std::min(b, kSizeCap) ? kSizeCap : a + b;
}

// ---- Scalar resolution ----

enum class Type { kNull, kBool, kInt, kUint, kFloat, kStr, kOther, kBad };

// The outcome of resolving one scalar; only the value field that matches type has meaning. The
// defaults describe a string, so Resolved{} is the answer for text that is nothing else. The tag
// may view the node's own tag, so a Resolved must not outlive its node.
struct Resolved {
  Type type = Type::kStr;
  std::string_view tag = "!!str";  // the tag that applies
  // kBad: an explicit tag whose text does not fit it; plain_tag is what the
  // text resolves to on its own.
  std::string_view plain_tag;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer with an optional sign: decimal, 0x hex, 0o or leading-zero
// octal, 0b binary. Values beyond 64 bits do not resolve as integers.
bool ResolveInt(std::string_view s, Resolved& r) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal. "010" is octal and gives 8; "08" fails
  // on the digit 8 and is then taken by ResolveFloat as 8.0.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d < 0 || d >= base) return false;
    const auto ud = static_cast<std::uint64_t>(d);
    // Tested before multiplying, so the product cannot wrap. In base 10, after 1844674407370955161
    // the digit 5 passes and reaches the maximum 18446744073709551615, while 6 is refused.
    if (magnitude > (kMax - ud) / static_cast<std::uint64_t>(base)) return false;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + ud;
  }
  constexpr auto kMaxInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMaxInt + 1) return false;
    r.type = Type::kInt;
    // The magnitude 2^63 does not fit in int64_t, so the minimum is given directly instead of by
    // negating a cast.
    r.i = magnitude == kMaxInt + 1 ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude);
  } else if (magnitude <= kMaxInt) {
    r.type = Type::kInt;
    r.i = static_cast<std::int64_t>(magnitude);
  } else {
    r.type = Type::kUint;
    r.u = magnitude;
  }
  r.tag = "!!int";
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole = digits();
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

// Sets r.tag before it knows whether the text fits, so on false the caller must drop r, as
// ResolvePlain does.
bool ResolveFloat(std::string_view s, Resolved& r) {
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  std::string_view unsigned_part = s;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) unsigned_part.remove_prefix(1);
  r.tag = "!!float";
  if (std::find(std::begin(kInf), std::end(kInf), unsigned_part) != std::end(kInf)) {
    r.type = Type::kFloat;
    r.f = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared with s, not unsigned_part: a sign may precede an infinity but not a NaN, so "-.nan"
  // fails the syntax check below and stays text.
  if (std::find(std::begin(kNaN), std::end(kNaN), s) != std::end(kNaN)) {
    r.type = Type::kFloat;
    r.f = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!IsFloatSyntax(s)) return false;
  // from_chars takes no leading '+'; a value out of range stays text.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  double f = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
  r.type = Type::kFloat;
  r.f = f;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Tries null, bool, integer and float in that order, which matters where forms overlap: "12" fits
// the float syntax too but is caught as an integer. An integer beyond 64 bits falls through to
// float, so "18446744073709551616" becomes the double 2^64.
Resolved ResolvePlain(std::string_view s) {
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE"};
  Resolved r;
  if (std::find(std::begin(kNull), std::end(kNull), s) != std::end(kNull)) {
    r.type = Type::kNull;
    r.tag = "!!null";
    return r;
  }
  const bool t = std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue);
  if (t || std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    r.type = Type::kBool;
    r.tag = "!!bool";
    r.b = t;
    return r;
  }
  // Underscores are dropped from what begins like a number.
  std::string plain;
  if (!s.empty() && (IsDigit(s[0]) || s[0] == '+' || s[0] == '-' || s[0] == '.') &&
      s.find('_') != std::string_view::npos) {
    std::ranges::copy_if(s, std::back_inserter(plain), [](char c) { return c != '_'; });
    // s now views a local string. Nothing in r refers to it afterwards, since r holds only numbers
    // and literal tags. "1_000" resolves as 1000.
    s = plain;
  }
  if (ResolveInt(s, r) || ResolveFloat(s, r)) return r;
  return Resolved{};
}

// The resolution of a scalar node, honouring its style and explicit tag.
Resolved ResolveScalar(const Node& node) {
  const std::string_view tag = node.tag;
  // Without a tag only the plain style is interpreted: a bare 12 is an integer, a quoted one a
  // string.
  if (tag.empty()) return node.style == Style::kPlain ? ResolvePlain(node.value) : Resolved{};
  if (tag == "!" || tag == "!!str") return Resolved{};
  Resolved r;
  if (tag == "!!null") {
    r.type = Type::kNull;
    r.tag = "!!null";
    return r;
  }
  if (tag != "!!bool" && tag != "!!int" && tag != "!!float") {
    r.type = Type::kOther;
    r.tag = tag;
    return r;
  }
  r = ResolvePlain(node.value);
  bool fits = false;
  if (tag == "!!bool") {
    fits = r.type == Type::kBool;
  } else if (tag == "!!int") {
    fits = r.type == Type::kInt || r.type == Type::kUint;
  } else {
    // Integer text satisfies !!float, so "!!float 3" becomes 3.0 and the type changes to match.
    // The reverse does not hold: "!!int 3.0" resolves to a float and ends as kBad.
    if (r.type == Type::kInt) r.f = static_cast<double>(r.i);
    if (r.type == Type::kUint) r.f = static_cast<double>(r.u);
    fits = r.type == Type::kInt || r.type == Type::kUint || r.type == Type::kFloat;
    if (fits) r.type = Type::kFloat;
  }
  if (!fits) {
    r.plain_tag = r.tag;
    r.type = Type::kBad;
  }
  r.tag = tag;
  return r;
}

// The text of a value in a mismatch message: whole up to ten bytes, else
// its first seven (not splitting a character) and "...".
std::string ShownValue(std::string_view value) {
  if (value.size() <= 10) return std::string(value);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the byte that
  // begins it. If bytes 6 and 7 form one character, the cut falls to 6 and six bytes are shown.
  std::size_t cut = 7;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "...";
}

// ---- Tree building ----

// Destroys nodes without recursing into their children, so that a deep tree
// cannot overflow the stack.
void Dismantle(std::vector<Node>&& nodes) {
  std::vector<std::vector<Node>> pending;
  pending.push_back(std::move(nodes));
  while (!pending.empty()) {
    std::vector<Node> batch = std::move(pending.back());
    pending.pop_back();
    for (Node& n : batch) {
      // Taking the children out leaves n without any, so destroying batch at the end of the turn
      // goes no deeper than one level.
      if (!n.children.empty()) pending.push_back(std::move(n.children));
    }
  }
}

// The standard prefix becomes "!!", the form that ResolveScalar compares against. Other tags keep
// their text, and null gives an empty string, which means no tag.
std::string ShortenTag(const yaml_char_t* tag) {
  if (tag == nullptr) return {};
  std::string_view t(reinterpret_cast<const char*>(tag));
  if (t.starts_with(kYAMLTagPrefix)) return "!!" + std::string(t.substr(kYAMLTagPrefix.size()));
  return std::string(t);
}

std::string Text(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

// Frees what libyaml stored in the event; it starts zeroed so that the delete is also valid when
// no event was filled in.
struct EventHandle {
  yaml_event_t event{};
  EventHandle() = default;
  ~EventHandle() { yaml_event_delete(&event); }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
};

Error ParserError(const yaml_parser_t& parser, std::string_view data) {
  if (parser.error == YAML_MEMORY_ERROR) return NewError("yaml: out of memory");
  std::string problem =
      parser.problem != nullptr ? parser.problem : "unknown problem parsing YAML content";
  if (!problem.empty() && problem[0] >= 'A' && problem[0] <= 'Z') problem[0] += 'a' - 'A';
  std::size_t line = 0;
  if (parser.error == YAML_READER_ERROR) {
    // Reader errors (bad encoding, control characters) carry a byte offset
    // instead of a mark.
    const std::size_t end = std::min(parser.problem_offset, data.size());
    // Counts the line breaks before the offset: for "a: 1", a line break and then a bad byte, the
    // offset is 5, one break precedes it, and the line is 2.
    line = 1 + static_cast<std::size_t>(std::count(data.begin(), data.begin() + end, '\n'));
  } else {
    line = parser.problem_mark.line + 1;
  }
  return Errorf("yaml: line {}: {}", line, problem);
}

// Builds the tree from the event stream. OnStart pushes a frame; OnEnd pops it and hands the
// finished node to Add, which attaches it to the new top of the stack. One Builder serves one Run,
// because its counters and anchors are not reset.
class Builder {
 public:
  explicit Builder(std::string_view data) : data_(data) {}
  // After a failed Run the open frames still hold their finished children, which are freed here
  // without deep recursion.
  ~Builder() {
    for (Frame& f : stack_) Dismantle(std::move(f.node.children));
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Result<Tree> Run();

 private:
  struct Frame {
    Node node;
    std::uint64_t size = 1;                     // nodes of a full expansion of this node so far
    std::uint64_t anchor_id = 0;                // its anchor's definition, 0 for none
    std::unordered_map<std::string, int> keys;  // a mapping's scalar keys and their lines
  };
  struct Anchor {
    std::uint64_t id = 0;
    bool open = false;       // its node is still being built
    std::uint64_t size = 0;  // expansion size, once closed
  };

  static Node Start(const yaml_event_t& e, Kind kind, Style style) {
    Node n;
    n.kind = kind;
    n.style = style;
    // libyaml counts lines and columns from 0, messages count them from 1.
    n.line = static_cast<int>(e.start_mark.line) + 1;
    n.column = static_cast<int>(e.start_mark.column) + 1;
    return n;
  }
  // Enters the anchor of a node that starts now; its definition id.
  std::uint64_t Define(const std::string& anchor, bool open, std::uint64_t size) {
    if (anchor.empty()) return 0;
    // The id tells apart definitions that reuse a name, since a new one overwrites the map entry.
    // Ids start at 1, which leaves 0 to mean no anchor.
    const std::uint64_t id = ++anchor_ids_;
    anchors_[anchor] = Anchor{id, open, size};
    return id;
  }
  Error Add(Node node, std::uint64_t size);
  Error OnScalar(const yaml_event_t& e);
  Error OnAlias(const yaml_event_t& e);
  Error OnStart(const yaml_event_t& e, Kind kind, Style style, const yaml_char_t* anchor,
                const yaml_char_t* tag);
  Error OnEnd();
  Tree Finish();

  // Not owned: the text must stay alive until Run returns.
  std::string_view data_;
  std::vector<Frame> stack_;  // open nodes, the document first
  std::unordered_map<std::string, Anchor> anchors_;
  std::uint64_t anchor_ids_ = 0;
  std::uint64_t node_count_ = 0;
  int open_collections_ = 0;
  int open_flows_ = 0;  // the open collections of flow style
};

Error Builder::Add(Node node, std::uint64_t size) {
  Frame& parent = stack_.back();
  // An even number of children means that the next one is a key. Scalar keys are compared by text
  // alone, so a plain 1 and a quoted "1" count as duplicates; collections and aliases used as keys
  // are not compared.
  if (parent.node.kind == Kind::kMapping && parent.node.children.size() % 2 == 0 &&
      node.kind == Kind::kScalar) {
    auto [it, inserted] = parent.keys.try_emplace(node.value, node.line);
    if (!inserted) {
      return Errorf("yaml: line {}: mapping key {} already defined at line {}", node.line,
                    Quote(node.value), it->second);
    }
  }
  // An alias adds the full size of its target. If a is [x, x] with size 3, then [*a, *a] has size
  // 1 + 3 + 3 = 7 although only three nodes were built for it, and further levels keep doubling.
  parent.size = SaturatingAdd(parent.size, size);
  // What the parent's subtree adds by aliases is at most its expansion size
  // less the nodes built so far.
  if (parent.size > SaturatingAdd(node_count_, kMaxAliasExpansion)) {
    return Errorf("yaml: line {}: document contains excessive aliasing", node.line);
  }
  parent.node.children.push_back(std::move(node));
  return {};
}

Error Builder::OnScalar(const yaml_event_t& e) {
  // Follows the order of libyaml's scalar style enum, whose first value means any style and is
  // taken as plain.
  static constexpr Style kStyles[] = {Style::kPlain,        Style::kPlain,   Style::kSingleQuoted,
                                      Style::kDoubleQuoted, Style::kLiteral, Style::kFolded};
  const auto& s = e.data.scalar;
  const auto style_index = static_cast<std::size_t>(s.style);
  Node n = Start(e, Kind::kScalar,
                 style_index < std::size(kStyles) ? kStyles[style_index] : Style::kPlain);
  // Copied by length, because a double-quoted scalar can hold zero bytes through escapes.
  n.value.assign(reinterpret_cast<const char*>(s.value), s.length);
  n.tag = ShortenTag(s.tag);
  n.anchor = Text(s.anchor);
  ++node_count_;
  // Closed at once with size 1, as a scalar cannot contain an alias. This must come before n is
  // moved from below.
  Define(n.anchor, false, 1);
  return Add(std::move(n), 1);
}

Error Builder::OnAlias(const yaml_event_t& e) {
  Node n = Start(e, Kind::kAlias, Style::kPlain);
  n.value = Text(e.data.alias.anchor);
  auto it = anchors_.find(n.value);
  if (it == anchors_.end()) {
    return Errorf("yaml: line {}: unknown anchor {} referenced", n.line, Quote(n.value));
  }
  // An open anchor belongs to a node around this one, as in "&a [*a]". Its expansion has no end,
  // and its size is not known before OnEnd.
  if (it->second.open) {
    return Errorf("yaml: line {}: anchor {} value contains itself", n.line, Quote(n.value));
  }
  ++node_count_;
  const std::uint64_t size = it->second.size;
  return Add(std::move(n), size);
}

Error Builder::OnStart(const yaml_event_t& e, Kind kind, Style style, const yaml_char_t* anchor,
                       const yaml_char_t* tag) {
  Node n = Start(e, kind, style);
  // Both limits are tested before any counter or the stack changes, so at most kMaxDepth
  // collections are open at once.
  if (open_collections_ >= kMaxDepth) {
    return Errorf("yaml: line {}: exceeded max depth of {}", n.line, kMaxDepth);
  }
  if (style == Style::kFlow && open_flows_ >= kMaxFlowDepth) {
    return Errorf("yaml: line {}: exceeded max flow depth of {}", n.line, kMaxFlowDepth);
  }
  ++open_collections_;
  if (style == Style::kFlow) ++open_flows_;
  ++node_count_;
  n.tag = ShortenTag(tag);
  n.anchor = Text(anchor);
  Frame f;
  f.anchor_id = Define(n.anchor, true, 0);
  f.node = std::move(n);
  stack_.push_back(std::move(f));
  return {};
}

Error Builder::OnEnd() {
  // Popped before Add runs, so that Add finds the parent on top of the stack.
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  --open_collections_;
  if (f.node.style == Style::kFlow) --open_flows_;
  if (f.anchor_id != 0) {
    auto it = anchors_.find(f.node.anchor);
    // A node inside may have redefined the name, as in "&a [&a x]". The entry then belongs to x
    // and must keep its own size, so the ids have to match.
    if (it != anchors_.end() && it->second.id == f.anchor_id) {
      it->second.open = false;
      it->second.size = f.size;
    }
  }
  return Add(std::move(f.node), f.size);
}

// Takes the finished document and points every alias at its node. Anchors
// are met in the order of their definitions, so a running table gives each
// alias the latest definition before it, as when parsing.
Tree Builder::Finish() {
  Tree tree;
  // The root gets its place on the heap before pointers into the tree are taken. Moving the Tree
  // later moves only the owner, so alias pointers stay valid.
  auto root = std::make_unique<Node>(std::move(stack_.back().node));
  stack_.pop_back();
  std::unordered_map<std::string_view, const Node*> anchors;
  std::vector<Node*> pending{root.get()};
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    if (n->kind == Kind::kAlias) {
      auto it = anchors.find(n->value);
      if (it != anchors.end()) n->alias = it->second;
      continue;
    }
    if (!n->anchor.empty()) anchors[n->anchor] = n;
    // Pushed last to first, so that the stack yields children in document order, which the running
    // anchor table depends on.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) pending.push_back(&*it);
  }
  return Tree(std::move(root));
}

Result<Tree> Builder::Run() {
  ParserHandle p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(data_.data()),
                               data_.size());
  for (;;) {
    // Made anew each turn, so an event is freed before the next is read; the handlers copy what
    // they keep of it.
    EventHandle ev;
    if (!yaml_parser_parse(&p.parser, &ev.event)) {
      return std::unexpected(ParserError(p.parser, data_));
    }
    const yaml_event_t& e = ev.event;
    Error err;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        // The stream ended before any document, as with empty input; this gives a default Tree and
        // not an error.
        return Tree();
      case YAML_DOCUMENT_START_EVENT: {
        // The document counts as a node, to match the size of 1 that its frame starts with.
        ++node_count_;
        Frame f;
        f.node = Start(e, Kind::kDocument, Style::kPlain);
        stack_.push_back(std::move(f));
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document is read.
        return Finish();
      case YAML_SCALAR_EVENT:
        err = OnScalar(e);
        break;
      case YAML_ALIAS_EVENT:
        err = OnAlias(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        err = OnStart(
            e, Kind::kSequence,
            e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE ? Style::kFlow : Style::kBlock,
            e.data.sequence_start.anchor, e.data.sequence_start.tag);
        break;
      case YAML_MAPPING_START_EVENT:
        err = OnStart(
            e, Kind::kMapping,
            e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE ? Style::kFlow : Style::kBlock,
            e.data.mapping_start.anchor, e.data.mapping_start.tag);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        err = OnEnd();
        break;
      default:
        break;
    }
    if (err) return std::unexpected(err);
  }
}

}  // namespace

// ---- Node and Tree ----

std::string Node::ShortTag() const {
  switch (kind) {
    case Kind::kScalar:
      return std::string(ResolveScalar(*this).tag);
    case Kind::kSequence:
      return tag.empty() || tag == "!" ? "!!seq" : tag;
    case Kind::kMapping:
      return tag.empty() || tag == "!" ? "!!map" : tag;
    case Kind::kAlias:
      return alias != nullptr ? alias->ShortTag() : std::string();
    case Kind::kDocument:
      break;
  }
  return {};
}

bool Node::IsNull() const {
  if (kind == Kind::kAlias) return alias != nullptr && alias->IsNull();
  return kind == Kind::kScalar && ResolveScalar(*this).type == Type::kNull;
}

Tree::Tree(std::unique_ptr<Node> root) : root_(std::move(root)) {}

Tree::~Tree() {
  // The children are taken out first because the root's own destructor would recurse through them.
  if (root_) Dismantle(std::move(root_->children));
}

Tree& Tree::operator=(Tree&& other) noexcept {
  if (this != &other) {
    // The old nodes go to a local whose destructor dismantles them; assigning straight to root_
    // would destroy them recursively.
    Tree old(std::move(*this));
    root_ = std::move(other.root_);
  }
  return *this;
}

Result<Tree> Parse(std::string_view data) {
  Builder b(data);
  return b.Run();
}

// Visits parents before their children, in document order, and ends the whole walk once visit
// returns false. Aliases are visited but not followed, so a shared subtree is not repeated.
void Walk(const Node& root, const std::function<bool(const Node&)>& visit) {
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* n = pending.back();
    pending.pop_back();
    if (!visit(*n)) return;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) pending.push_back(&*it);
  }
}

// ---- Decoding ----

Error NewTypeErrors(std::vector<std::string> errors) {
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& e : errors) message += "\n  " + e;
  // The list also travels as a payload, from which Decoder::Hook can add it to the errors of
  // another decoder.
  return WithPayload(std::move(message), TypeErrors{std::move(errors)});
}

// Records a type error and lets decoding go on. An alias is reported as the node it names, with
// that node's line. For kBad the explicit tag replaces the requested type: "!!int abc" gives
// "cannot decode !!str `abc` as a !!int".
void Decoder::Mismatch(const Node& node, std::string_view type) {
  const Node& shown = node.kind == Kind::kAlias && node.alias != nullptr ? *node.alias : node;
  if (shown.kind == Kind::kScalar) {
    const Resolved r = ResolveScalar(shown);
    if (r.type == Type::kBad) {
      errors_.push_back(fmt::format("line {}: cannot decode {} `{}` as a {}", shown.line,
                                    r.plain_tag, ShownValue(shown.value), r.tag));
      return;
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {} `{}` into {}", shown.line, r.tag,
                                  ShownValue(shown.value), type));
    return;
  }
  errors_.push_back(
      fmt::format("line {}: cannot unmarshal {} into {}", shown.line, shown.ShortTag(), type));
}

void Decoder::Fail(Error err) {
  if (!fatal_) fatal_ = std::move(err);
}

// A fatal error hides the collected type errors; those are reported only when there is none.
Error Decoder::Finish() const {
  if (fatal_) return fatal_;
  if (!errors_.empty()) return NewTypeErrors(errors_);
  return {};
}

// Leads from an alias or a document to the node with the content; null for an alias without a
// target or an empty document. The typed decoders test node.kind directly and report an alias as a
// mismatch, so callers resolve it here first.
const Node* Decoder::Target(const Node& node) {
  const Node* n = &node;
  // An alias never names an alias, and a document never holds a document;
  // the loop ends after at most two steps.
  while (n != nullptr) {
    if (n->kind == Kind::kAlias) {
      n = n->alias;
    } else if (n->kind == Kind::kDocument) {
      n = n->children.empty() ? nullptr : &n->children.front();
    } else {
      break;
    }
  }
  return n;
}

// Sorts a hook's error into the decoder's state: bare type errors join errors_, anything else
// becomes fatal. True means that there was no error.
bool Decoder::Hook(Error err) {
  if (!err) return true;
  // Only the type errors of the error itself are collected: a hook that
  // wraps them has turned them into its own failure.
  const TypeErrors* te = As<TypeErrors>(err);
  if (te != nullptr && err.Unwrap().empty()) {
    errors_.insert(errors_.end(), te->errors.begin(), te->errors.end());
  } else {
    Fail(std::move(err));
  }
  return false;
}

bool Decoder::Expect(const Node& node, Kind kind, std::string_view type) {
  if (node.kind == kind) return true;
  Mismatch(node, type);
  return false;
}

// Takes a scalar's text whatever it resolves to, so 12, true and ~ all decode as strings.
bool Decoder::DecodeText(const Node& node, std::string& out) {
  if (!Expect(node, Kind::kScalar, "string")) return false;
  out = node.value;
  return true;
}

bool Decoder::DecodeBool(const Node& node, bool& out) {
  // The older YAML words for booleans, taken where a bool is expected.
  static constexpr std::string_view kYes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kNo[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (node.kind == Kind::kScalar) {
    const Resolved r = ResolveScalar(node);
    if (r.type == Type::kBool) {
      out = r.b;
      return true;
    }
    // Quoted text resolves as kStr as well, so a quoted "yes" is also true; other strings fall
    // through to the mismatch.
    if (r.type == Type::kStr) {
      if (std::ranges::find(kYes, node.value) != std::end(kYes)) {
        out = true;
        return true;
      }
      if (std::ranges::find(kNo, node.value) != std::end(kNo)) {
        out = false;
        return true;
      }
    }
  }
  Mismatch(node, "bool");
  return false;
}

bool Decoder::DecodeSigned(const Node& node, std::int64_t min, std::int64_t max,
                           std::string_view type, std::int64_t& out) {
  if (node.kind == Kind::kScalar) {
    const Resolved r = ResolveScalar(node);
    std::optional<std::int64_t> v;
    // A float with a whole value is accepted, so 1e3 gives 1000. Its range is tested before the
    // cast, which is undefined for values that do not fit; the upper bound is exclusive because
    // 2^63 itself does not fit. NaN fails the trunc comparison, infinities the range.
    if (r.type == Type::kInt) {
      v = r.i;
    } else if (r.type == Type::kFloat && std::trunc(r.f) == r.f && r.f >= -0x1p63 && r.f < 0x1p63) {
      v = static_cast<std::int64_t>(r.f);
    }
    if (v && *v >= min && *v <= max) {
      out = *v;
      return true;
    }
  }
  Mismatch(node, type);
  return false;
}

bool Decoder::DecodeUnsigned(const Node& node, std::uint64_t max, std::string_view type,
                             std::uint64_t& out) {
  if (node.kind == Kind::kScalar) {
    const Resolved r = ResolveScalar(node);
    std::optional<std::uint64_t> v;
    // Values up to 2^63 - 1 arrive as kInt and larger ones as kUint, so both branches are needed;
    // a negative integer matches neither.
    if (r.type == Type::kInt && r.i >= 0) {
      v = static_cast<std::uint64_t>(r.i);
    } else if (r.type == Type::kUint) {
      v = r.u;
    } else if (r.type == Type::kFloat && std::trunc(r.f) == r.f && r.f >= 0 && r.f < 0x1p64) {
      v = static_cast<std::uint64_t>(r.f);
    }
    if (v && *v <= max) {
      out = *v;
      return true;
    }
  }
  Mismatch(node, type);
  return false;
}

bool Decoder::DecodeFloat(const Node& node, bool single, double& out) {
  if (node.kind == Kind::kScalar) {
    const Resolved r = ResolveScalar(node);
    std::optional<double> v;
    if (r.type == Type::kInt) v = static_cast<double>(r.i);
    if (r.type == Type::kUint) v = static_cast<double>(r.u);
    if (r.type == Type::kFloat) v = r.f;
    // Only finite values can be too large for a float; infinities and NaN pass. The value is not
    // rounded to float here.
    if (v && single && std::isfinite(*v) &&
        std::fabs(*v) > static_cast<double>(std::numeric_limits<float>::max())) {
      v.reset();
    }
    if (v) {
      out = *v;
      return true;
    }
  }
  Mismatch(node, single ? "float32" : "float64");
  return false;
}

// Resolves the key first, so an alias to a scalar can serve as a field name. A key without a
// target gives false and records nothing; a collection is recorded as a mismatch.
bool Decoder::KeyText(const Node& key, std::string& out) {
  const Node* k = Target(key);
  if (k == nullptr) return false;
  return DecodeText(*k, out);
}

bool Decoder::DecodeRecord(const Node& node, const Record& record) {
  if (!Expect(node, Kind::kMapping, record.type)) return false;
  // Children alternate between keys and values, so pairs are read two at a time.
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = node.children[i];
    std::string name;
    // Unusable and unknown keys are passed over so that later fields are still decoded. The true
    // at the end therefore does not mean that no type errors were recorded.
    if (!KeyText(key, name)) continue;
    const auto field = std::find_if(record.fields.begin(), record.fields.end(),
                                    [&](const Field& f) { return f.key() == name; });
    if (field == record.fields.end()) {
      if (options_.strict) {
        errors_.push_back(
            fmt::format("line {}: field {} not found in type {}", key.line, name, record.type));
      }
      continue;
    }
    field->Run(*this, node.children[i + 1]);
    if (failed()) return false;
  }
  return true;
}

}  // namespace qob::base::yaml
