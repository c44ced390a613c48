#pragma once

// The option parser of every command. A FlagSet holds the options of one
// command; Parse reads them from the front of the arguments and keeps the
// rest as positional arguments. What the user sees follows one classic
// convention:
//
//   - an option is "-name" or "--name"; its value is "-name=value" or the
//     next argument; a boolean stands alone or takes "=true"/"=false";
//   - parsing stops at the first argument that is not an option ("-" alone
//     counts as one) or after "--", which is dropped;
//   - a repeated option is set again (the last value wins; a list value
//     appends);
//   - a parse error prints its message and the option listing on the
//     output and is returned; "-h", "-help", "--h" and "--help" (also with a
//     value) print the listing and return ErrHelp when the set does not
//     define them.
//
//   base::flags::FlagSet fs("init");
//   std::string& name = fs.String("name", "example/package", "package name");
//   bool& list = fs.Bool("list", false, "list the available templates and exit");
//   if (base::Error err = fs.Parse(args)) return err;
//   for (const std::string& arg : fs.Args()) ...
//
// A FlagSet is not copyable and not safe for concurrent use; the values it
// hands out live as long as the set.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/time.hpp"

namespace qob::base::flags {

// Returned by Parse for a help request; its listing is already printed.
inline const Error ErrHelp = Sentinel("flag: help requested");

// The value behind an option. Set gets the text the user gave; its error's
// message is the reason shown in "invalid value %q for flag -x: <reason>".
class Value {
 public:
  virtual ~Value() = default;

  // The current value as text (the listing shows the default this way).
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;

  // True for an option that stands alone (set to "true" then).
  virtual bool IsBoolFlag() const { return false; }
  // The word after the option name in the listing when the help text has no
  // back-quoted word; ignored for boolean options.
  virtual std::string TypeName() const { return "value"; }
  // The text of the type's zero value: a default equal to it is not listed.
  virtual std::string ZeroString() const { return ""; }
  // True when the listing shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

class FlagSet {
 public:
  // name is the command the set belongs to, shown as "Usage of <name>:".
  // Messages and the listing go to standard error.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Sends messages and the listing to out instead; out must outlive the set.
  void SetOutput(Writer& out) { out_ = &out; }

  // Defines an option over a value owned by the caller, which must outlive
  // the set; the value's current text is the listed default. Defining the
  // same name twice replaces the first definition.
  void Var(Value& value, std::string name, std::string usage);

  // Define options over a variable of the caller, set to def now.
  void BoolVar(bool& target, std::string name, bool def, std::string usage);
  void StringVar(std::string& target, std::string name, std::string def, std::string usage);
  void IntVar(int64_t& target, std::string name, int64_t def, std::string usage);
  void DurationVar(base::Duration& target, std::string name, base::Duration def, std::string usage);

  // Define options over a variable the set owns; the reference stays valid
  // while the set lives.
  bool& Bool(std::string name, bool def, std::string usage);
  std::string& String(std::string name, std::string def, std::string usage);
  int64_t& Int(std::string name, int64_t def, std::string usage);
  base::Duration& Duration(std::string name, base::Duration def, std::string usage);

  // Parses args (the arguments after the command word). On an error the
  // message and the listing are printed and the error returned; a help
  // request prints the listing and returns ErrHelp.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  std::size_t NArg() const { return args_.size(); }

  // The command name given at construction.
  const std::string& Name() const { return name_; }

  // Writes "Usage of <name>:" and the listing to the output.
  void PrintUsage();

  // Writes the listing of every option in name order: "  -name type", the
  // help text on the next line behind four blanks and a tab (continuation
  // lines the same), "(default ...)" unless the default is the zero value;
  // a one-letter option without a type keeps its help text on its line.
  void PrintDefaults();

 private:
  struct Flag {
    std::string usage;
    Value* value;           // owned by the caller or by owned_
    std::string def_value;  // the value's text when it was defined
  };

  // Parses the option at the front of rest_; false when options end there.
  // err is set on a failure.
  bool ParseOne(Error& err);
  // Prints the message and the listing, and returns the message as an error.
  Error Fail(std::string message);
  // Adopts a value the set owns and defines it.
  Value& Own(std::unique_ptr<Value> value, std::string name, std::string usage);

  std::string name_;
  Writer* out_;                                // messages and listing
  std::map<std::string, Flag> flags_;          // by name, in listing order
  std::vector<std::unique_ptr<Value>> owned_;  // values behind Bool, String, ...
  std::vector<std::string> rest_;              // arguments not yet parsed
  std::vector<std::string> args_;              // positional arguments after Parse
};

}  // namespace qob::base::flags
