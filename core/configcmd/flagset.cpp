/*
 * Declared options are kept as a name with a pointer to the caller's variable, and parsing writes
 * through that pointer as soon as an option is read. Declarations must therefore come before
 * Parse, and options read before a failing one keep their new values. One of a flag's two pointers
 * is set and the other null, which tells a boolean from a text option.
 */
#include "core/configcmd/flagset.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/base/quote.hpp"

namespace qob::core::configcmd::internal {

void FlagSet::Bool(std::string name, bool& target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), &target, nullptr});
}

void FlagSet::Text(std::string name, std::string& target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), nullptr, &target});
}

const FlagSet::Flag* FlagSet::Lookup(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::PrintDefaults(base::Writer& err) const {
  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const Flag& f : flags_) {
    text += fmt::format("  -{}{}\n    \t{}\n", f.name, f.text != nullptr ? " string" : "", f.help);
  }
  (void)err.Write(text);
}

int FlagSet::Parse(const std::vector<std::string>& args, base::Writer& err) {
  auto fail = [&](const std::string& problem) {
    (void)err.Write(problem + "\n");
    PrintDefaults(err);
    return 2;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Catches "---x", whose name is still "-x" here, and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      // Only the first "=" splits: "-a=b=c" gives a the value "b=c". The value is copied before
      // resize cuts it off.
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = Lookup(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        PrintDefaults(err);
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->boolean != nullptr) {
      // A boolean never takes the next argument: "-x false" sets x to true and leaves "false" as a
      // leftover, exit code 2.
      if (!value || *value == "true") {
        *flag->boolean = true;
      } else if (*value == "false") {
        *flag->boolean = false;
      } else {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                base::Quote(*value), name));
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even with a leading dash; ++i keeps the loop from reading it
      // again.
      value = args[++i];
    }
    *flag->text = *value;
  }
  if (i < args.size()) {
    (void)err.Write(fmt::format("{}: unexpected argument {}\n", name_, base::Quote(args[i])));
    return 2;
  }
  return -1;
}

}  // namespace qob::core::configcmd::internal
