#include "core/configcmd/options.hpp"

#include <fmt/format.h>

#include "core/base/quote.hpp"

namespace qob::core::configcmd::internal {

int parseOptions(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                 base::Writer& err) {
  fs.SetOutput(err);
  base::Error parsed = fs.Parse(args);
  int code = -1;
  if (base::Is(parsed, base::flags::ErrHelp)) {
    code = 0;
  } else if (parsed) {
    code = 2;
  } else if (fs.NArg() > 0) {
    (void)err.Write(
        fmt::format("{}: unexpected argument {}\n", fs.Name(), base::Quote(fs.Args()[0])));
    code = 2;
  }
  (void)err.Flush();
  return code;
}

}  // namespace qob::core::configcmd::internal
