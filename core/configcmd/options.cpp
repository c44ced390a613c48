/*
 * Runs a flag set over the arguments and turns the outcome into an exit code, composing the error
 * message, usage line and option listing into one write. The set's output is switched twice, first
 * to a writer whose text is dropped, then to one that captures the listing.
 */
#include "core/configcmd/options.hpp"

#include <fmt/format.h>

#include "core/base/quote.hpp"

namespace qob::core::configcmd::internal {

int parseOptions(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                 std::string_view synopsis, base::Writer& err) {
  // The parser's own text names no usage line: it is replaced.
  base::StringWriter parser_text;
  fs.SetOutput(parser_text);
  base::Error parsed = fs.Parse(args);
  int code = -1;
  if (parsed) {
    // Help arrives as an error too; it is told apart to leave out the message and return 0.
    const bool help = base::Is(parsed, base::flags::ErrHelp);
    base::StringWriter listing;
    fs.SetOutput(listing);
    fs.PrintDefaults();
    (void)err.Write(fmt::format("{}usage: {}{}{}\n{}{}", help ? "" : parsed.message() + "\n",
                                fs.Name(), synopsis.empty() ? "" : " ", synopsis,
                                listing.str().empty() ? "" : "\n", listing.str()));
    code = help ? 0 : 2;
  } else if (fs.NArg() > 0) {
    (void)err.Write(
        fmt::format("{}: unexpected argument {}\n", fs.Name(), base::Quote(fs.Args()[0])));
    code = 2;
  }
  (void)err.Flush();
  return code;
}

}  // namespace qob::core::configcmd::internal
