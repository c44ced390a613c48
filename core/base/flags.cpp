/*
 * Turns command-line arguments into typed values and prints the help listing for them.
 * Registration stores the default in its variable first and then records the option through Var,
 * which keeps the default's text for the listing. Parse copies the arguments into rest_ and calls
 * ParseOne until it reports a stop, each round consuming one option and handing its text to that
 * option's Value. Every error except the help request goes through Fail, which also prints the
 * message and usage. Options must be registered before Parse, since an unknown name ends the
 * parse.
 */
#include "core/base/flags.hpp"

#include <limits>
#include <utility>

#include "core/base/quote.hpp"
#include "core/base/strings.hpp"

namespace qob::base::flags {
namespace {

// The reasons a value is refused, as the listing's users know them.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

Writer& StandardError() { return StandardStream::Stderr(); }

// Whether the underscores of a number with a base prefix only separate
// digits: none first or last, none doubled, none beside a non-digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so an underscore may follow it directly: "0x_1f" passes, while
    // "0x1f_" ends with saw at '_' and "0x1__f" meets a second underscore, and both fail.
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = LowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned integer written in decimal, or with a prefix 0x, 0o, 0b or a
// leading 0 for octal; underscores may separate digits after a prefix.
Result<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(NewError(std::string(kParseError)));
  std::string_view whole = s;
  unsigned base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    prefixed = true;
    // A prefix needs at least one character after it. A bare "0x" therefore falls through to
    // octal, where 'x' is too large a digit and gives a parse error. A lone "0" also takes the
    // octal branch, leaves no digits to read and yields 0.
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    char l = LowerAscii(c);
    // Underscores are skipped here and their placement is checked after the loop. Without a
    // leading 0 they are refused, so "1_000" is a parse error while "0_17" reads as octal 15.
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      digit = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return std::unexpected(NewError(std::string(kParseError)));
    }
    if (digit >= base) return std::unexpected(NewError(std::string(kParseError)));
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently. In
    // decimal with n at 1844674407370955161, a next digit of 5 just fits the maximum
    // 18446744073709551615, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      return std::unexpected(NewError(std::string(kRangeError)));
    }
    n = n * base + digit;
  }
  // The check needs the whole text, prefix included: for "0x_1" the stripped rest is "_1", which
  // would count as a leading underscore.
  if (underscores && !UnderscoreOK(whole)) {
    return std::unexpected(NewError(std::string(kParseError)));
  }
  return n;
}

// Strips one sign and leaves the magnitude to ParseUnsigned, which accepts no sign itself, so
// "+-5" and a lone "-" are parse errors.
Result<int64_t> ParseSigned(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  Result<uint64_t> magnitude = ParseUnsigned(digits);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative side reaches one further than the positive: a magnitude of 2^63 is refused
  // without a minus sign but accepted with one, as the smallest int64_t.
  if ((!negative && *magnitude >= kLimit) || (negative && *magnitude > kLimit)) {
    return std::unexpected(NewError(std::string(kRangeError)));
  }
  // Negates while still unsigned, where wrapping is well defined. For "-5" this gives 2^64 - 5,
  // which converts to -5; negating a signed 2^63 would not be possible.
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

// Only these exact spellings count, so "tRUE" or "yes" is a parse error.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return std::unexpected(NewError(std::string(kParseError)));
}

// Writes to a variable it doesn't own, which must outlive it. A failed Set leaves the old value in
// place, as it does for the integer and duration values below.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool& target) : target_(target) {}
  std::string String() const override { return target_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    Result<bool> v = ParseBool(text);
    if (!v) return v.error();
    target_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool& target_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string& target) : target_(target) {}
  std::string String() const override { return target_; }
  // Accepts every text, the empty one included, so a string option can fail only by lacking its
  // argument.
  Error Set(std::string_view text) override {
    target_ = text;
    return {};
  }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string& target_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t& target) : target_(target) {}
  std::string String() const override { return std::to_string(target_); }
  Error Set(std::string_view text) override {
    Result<int64_t> v = ParseSigned(text);
    if (!v) return v.error();
    target_ = *v;
    return {};
  }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t& target_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(base::Duration& target) : target_(target) {}
  std::string String() const override { return FormatDuration(target_); }
  Error Set(std::string_view text) override {
    Result<base::Duration> v = ParseDuration(text);
    // Replaces the parser's own error with the common wording, so a bad duration reads like any
    // other unparsable value.
    if (!v) return NewError(std::string(kParseError));
    target_ = *v;
    return {};
  }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  base::Duration& target_;
};

// A value together with the variable it sets, for the options the set owns.
template <class T, class V>
struct Owned : V {
  // The base is constructed before storage, so it is handed a reference to a member not yet
  // initialized. That works only because the value classes' constructors merely bind the
  // reference; reading the target there would be undefined behavior.
  explicit Owned(T def) : V(storage), storage(std::move(def)) {}
  T storage;
};

// The listing's type word and help text: a back-quoted word of the help
// text names the type (and loses its quotes); else the value's type.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, const Value& value) {
  std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    std::size_t close = usage.find('`', open + 1);
    // A single back quote without a partner leaves the help text as it is. With a pair, "write to
    // `file`" gives the type word "file" and the text "write to file".
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {value.IsBoolFlag() ? "" : value.TypeName(), usage};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&StandardError()) {}

// Keeps a pointer to the value, which must stay alive as long as the set uses it. The default is
// the value's text at this moment, so the target must already hold it. Registering a name again
// replaces the earlier entry.
void FlagSet::Var(Value& value, std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{std::move(usage), &value, value.String()};
}

// The caller keeps ownership of the target, and the set writes to it during Parse, so it must
// still exist then. The default is assigned before Var takes its snapshot.
void FlagSet::BoolVar(bool& target, std::string name, bool def, std::string usage) {
  target = def;
  owned_.push_back(std::make_unique<BoolValue>(target));
  Var(*owned_.back(), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string& target, std::string name, std::string def, std::string usage) {
  target = std::move(def);
  owned_.push_back(std::make_unique<StringValue>(target));
  Var(*owned_.back(), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int64_t& target, std::string name, int64_t def, std::string usage) {
  target = def;
  owned_.push_back(std::make_unique<IntValue>(target));
  Var(*owned_.back(), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(base::Duration& target, std::string name, base::Duration def,
                          std::string usage) {
  target = def;
  owned_.push_back(std::make_unique<DurationValue>(target));
  Var(*owned_.back(), std::move(name), std::move(usage));
}

Value& FlagSet::Own(std::unique_ptr<Value> value, std::string name, std::string usage) {
  owned_.push_back(std::move(value));
  Var(*owned_.back(), std::move(name), std::move(usage));
  return *owned_.back();
}

// The reference is taken before ownership moves into the set. Moving the pointer doesn't move the
// object, so the reference stays good for as long as the set holds the value.
bool& FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto value = std::make_unique<Owned<bool, BoolValue>>(def);
  bool& storage = value->storage;
  Own(std::move(value), std::move(name), std::move(usage));
  return storage;
}

std::string& FlagSet::String(std::string name, std::string def, std::string usage) {
  auto value = std::make_unique<Owned<std::string, StringValue>>(std::move(def));
  std::string& storage = value->storage;
  Own(std::move(value), std::move(name), std::move(usage));
  return storage;
}

int64_t& FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto value = std::make_unique<Owned<int64_t, IntValue>>(def);
  int64_t& storage = value->storage;
  Own(std::move(value), std::move(name), std::move(usage));
  return storage;
}

base::Duration& FlagSet::Duration(std::string name, base::Duration def, std::string usage) {
  auto value = std::make_unique<Owned<base::Duration, DurationValue>>(def);
  base::Duration& storage = value->storage;
  Own(std::move(value), std::move(name), std::move(usage));
  return storage;
}

// Parsing stops at the first argument that isn't an option, and everything from there on becomes
// args_: "-n 5 file -v" leaves "file" and "-v". After an error, args_ holds whatever had not yet
// been consumed.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  Error err;
  while (ParseOne(err)) {
  }
  args_ = std::move(rest_);
  rest_.clear();
  return err;
}

// Returns true only when an option was set and parsing may go on. False covers both a normal end
// and a failure; err tells them apart.
bool FlagSet::ParseOne(Error& err) {
  if (rest_.empty()) return false;
  // A copy, because the front element is erased below while its text is still needed.
  const std::string arg = rest_.front();
  // A lone "-" is an ordinary argument and stays in the list.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is dropped
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Refuses "---x", "-=v" and the like before anything is erased, so the malformed argument
  // remains in the list.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + arg);
    return false;
  }
  rest_.erase(rest_.begin());

  bool has_value = false;
  std::string value;
  // Splits at the first '=' only: "-o=a=b" sets o to "a=b". "-o=" carries an empty value and so
  // doesn't take the next argument.
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at only after the lookup failed, so a program can register its own "h" or "help". The
    // request prints the usage without an error message and returns ErrHelp.
    if (name == "help" || name == "h") {
      PrintUsage();
      err = ErrHelp;
      return false;
    }
    err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Value& target = *it->second.value;
  // A boolean never takes the following argument. "-v false" sets v to true and leaves "false" as
  // the first remaining argument; turning it off needs "-v=false".
  if (target.IsBoolFlag()) {
    if (has_value) {
      if (Error e = target.Set(value)) {
        err = Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, e));
        return false;
      }
    } else if (Error e = target.Set("true")) {
      err = Fail(fmt::format("invalid boolean flag {}: {}", name, e));
      return false;
    }
    return true;
  }
  // Takes the next argument whatever it looks like, so "-n -5" passes "-5" and even "--" can
  // become a value.
  if (!has_value && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
    has_value = true;
  }
  if (!has_value) {
    err = Fail("flag needs an argument: -" + name);
    return false;
  }
  if (Error e = target.Set(value)) {
    err = Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, e));
    return false;
  }
  return true;
}

Error FlagSet::Fail(std::string message) {
  // The message and usage go to the user's terminal; a failed write there
  // has nowhere else to go, and the parse error is returned either way.
  (void)out_->Write(message + "\n");
  PrintUsage();
  return NewError(std::move(message));
}

void FlagSet::PrintUsage() {
  (void)out_->Write(name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

void FlagSet::PrintDefaults() {
  std::string text;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [type, usage] = UnquoteUsage(flag.usage, *flag.value);
    if (!type.empty()) line += " " + type;
    // A one-letter option without a type word keeps its help on its line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a multi-line help text are indented to line up with the first.
    line += ReplaceAll(usage, "\n", "\n    \t");
    // Compares the text saved at registration, not the current value, so the listing stays the
    // same after parsing has changed a variable. An integer default of 0 or a duration of "0s" is
    // left out.
    if (flag.def_value != flag.value->ZeroString()) {
      line += flag.value->QuoteDefault() ? " (default " + Quote(flag.def_value) + ")"
                                         : " (default " + flag.def_value + ")";
    }
    text += line + "\n";
  }
  // Best effort, like every write of the usage text.
  (void)out_->Write(text);
  (void)out_->Flush();
}

}  // namespace qob::base::flags
