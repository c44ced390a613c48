// The quessa client: references, the argument protocol and exit statuses.

#include "internal/quessa/quessa.hpp"

#include <sodium.h>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::quessa {

namespace {

// Serves as the program when Bin is empty, and as the first word of the command text in errors
// even when Bin names another program.
constexpr std::string_view kDefaultBin = "quessa";

// A name the program reads as a name: a leading "-" would make it an
// option.
bool BeginsLikeAnOption(std::string_view name) { return name.starts_with('-'); }

// The rules for the name in a reference. Slashes inside are allowed, so "team/key" passes while
// "/key" and "key/" do not.
bool ValidName(std::string_view name) {
  return !name.empty() && !name.starts_with('/') && !name.ends_with('/') &&
         !BeginsLikeAnOption(name) && name.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Refuses a name that would reach the program as an option; checked before
// every run, whatever the name came from.
base::Error CheckName(const std::string& name) {
  if (BeginsLikeAnOption(name)) {
    return base::Errorf("invalid secret name {}: it must not begin with \"-\"", base::Quote(name));
  }
  return {};
}

base::Error RunError(std::string command, int exit_code, std::string stderr_text,
                     base::Error cause) {
  Error payload{std::move(command), exit_code, std::move(stderr_text), cause};
  // The text has to be built first, because the next line moves the payload away.
  std::string text = payload.Message();
  return base::WithPayload(std::move(text), std::move(payload), {cause});
}

}  // namespace

std::string Error::Message() const {
  // The program's own words win, and the underlying error speaks only when standard error was
  // empty. With exit code 2 and "locked" the text is "quessa get a: exit code 2: locked"; with -1
  // the exit code part is left out.
  std::string message = Stderr;
  if (message.empty() && Err) message = Err.message();
  if (ExitCode < 0) return fmt::format("{}: {}", Command, message);
  return fmt::format("{}: exit code {}: {}", Command, ExitCode, message);
}

bool IsReference(std::string_view text) { return text.starts_with(kReferencePrefix); }

base::Result<std::string> ParseReference(std::string_view text) {
  if (!IsReference(text)) {
    return std::unexpected(
        base::Errorf("{} is not a {} reference", base::Quote(text), kReferencePrefix));
  }
  std::string_view name = text.substr(kReferencePrefix.size());
  if (!ValidName(name)) {
    return std::unexpected(base::Errorf("invalid secret reference {}", base::Quote(text)));
  }
  return std::string(name);
}

// Runs one child to its end and sorts the outcome: standard output on success, ErrNotFound for
// exit code 1, and otherwise an error with the Error payload. The arguments are handed over as a
// vector, so no quoting is needed.
base::Result<std::string> Client::run(const base::Context& ctx,
                                      std::optional<std::string_view> input,
                                      const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (!ConfigPath.empty()) argv = {"--config", ConfigPath};
  argv.insert(argv.end(), args.begin(), args.end());
  // This text is for messages only, for example "quessa --config c.yaml get a". It shows all
  // arguments, metadata included, but not the input, so a value to be stored must be passed as
  // input and never in args.
  std::string command(kDefaultBin);
  for (const std::string& a : argv) command += " " + a;

  std::string program = Bin.empty() ? std::string(kDefaultBin) : Bin;
  auto not_found = [&](const base::Error& cause) {
    return RunError(command, -1, "",
                    base::Errorf("{} not found -- install quessa or set signing.quessa.bin in "
                                 "zorvik.yaml: {}",
                                 base::Quote(program), cause));
  };
  base::Result<std::string> path = base::exec::LookPath(program);
  if (!path) {
    // A missing program gets the hint on how to install or configure it; other lookup failures
    // keep their own text.
    if (base::Is(path.error(), base::exec::ErrNotFound) || base::fs::IsNotExist(path.error())) {
      return std::unexpected(not_found(path.error()));
    }
    return std::unexpected(RunError(command, -1, "", path.error()));
  }

  std::string out;
  std::string err_out;
  base::exec::Command cmd;
  cmd.path = *path;
  // The child sees the name as configured, while path holds the place where it was found.
  cmd.arg0 = program;
  cmd.args = argv;
  cmd.env = base::exec::Environ();
  // An empty value still counts as input and is fed as zero bytes; only nullopt leaves standard
  // input at the command's default.
  if (input) cmd.stdin_from = base::exec::Input::Bytes(std::string(*input));
  cmd.stdout_to = base::exec::Output::Capture(&out);
  cmd.stderr_to = base::exec::Output::Capture(&err_out);

  base::Result<base::exec::Process> child = base::exec::Process::Start(ctx, cmd);
  if (!child) {
    // The program can disappear between the lookup and the start, so the same hint applies here.
    if (base::fs::IsNotExist(child.error())) return std::unexpected(not_found(child.error()));
    return std::unexpected(RunError(command, -1, "", child.error()));
  }
  base::Error err = child->Wait();
  // The output is returned untrimmed, because a stored value may itself end in a line feed.
  if (!err) return out;
  sodium_memzero(out.data(), out.size());  // a failed get may have printed part of a secret
  const base::exec::ExitError* status = base::As<base::exec::ExitError>(err);
  // The code counts only when no signal ended the child. This mapping applies to every command, so
  // a put that exits with 1 also returns ErrNotFound, without its standard error.
  if (status != nullptr && status->signal == 0 && status->code == 1)
    return std::unexpected(ErrNotFound);
  // A child ended by a signal, or a wait that failed in another way, becomes -1, which Message
  // shows without an exit code.
  int code = status != nullptr && status->signal == 0 ? status->code : -1;
  return std::unexpected(RunError(command, code, std::string(base::TrimSpace(err_out)), err));
}

base::Result<std::string> Client::Get(const base::Context& ctx, const std::string& name) const {
  if (base::Error err = CheckName(name)) return std::unexpected(err);
  return run(ctx, std::nullopt, {"get", name});
}

base::Error Client::Put(const base::Context& ctx, const std::string& name, std::string_view value,
                        const std::string& type,
                        const std::map<std::string, std::string>& metadata) const {
  if (base::Error err = CheckName(name)) return err;
  std::vector<std::string> args = {"put", name};
  if (!type.empty()) {
    args.push_back("--type");
    args.push_back(type);
  }
  // The map is sorted by key, so the same metadata gives the same argument order each time, such
  // as "--metadata a=1 --metadata b=2".
  for (const auto& [key, val] : metadata) {
    args.push_back("--metadata");
    args.push_back(key + "=" + val);
  }
  // The value travels as input and stays out of args; what the program prints on success is
  // dropped.
  base::Result<std::string> out = run(ctx, value, args);
  if (!out) return out.error();
  return {};
}

base::Result<std::optional<std::string>> KeyStore::GetKey(const base::Context& ctx,
                                                          const std::string& name) {
  // Client is the member here, which hides the type of the same name.
  base::Result<std::string> data = Client.Get(ctx, name);
  if (!data) {
    // A missing secret is a normal answer for a key store: the result succeeds but holds an empty
    // optional. Callers must therefore check both the result and the optional before using the
    // key.
    if (base::Is(data.error(), ErrNotFound)) return std::optional<std::string>();
    return std::unexpected(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

base::Error KeyStore::PutKey(const base::Context& ctx, const std::string& name,
                             std::string_view data,
                             const std::map<std::string, std::string>& metadata) {
  return Client.Put(ctx, name, data, "minisign-private-key", metadata);
}

}  // namespace qob::quessa
