/*
 * Holds two starter YAML texts as compile-time string views over raw string literals, so the bytes
 * between the parentheses are the file exactly as written, indentation and final newline included.
 * Both begin right after the opening parenthesis, which keeps a blank line off the top. The
 * literals use no delimiter of their own, so neither text may contain a closing parenthesis
 * directly followed by a double quote: that pair would end the literal early.
 */
#pragma once

// The starter files of "qob config create": the minimal one (comments
// only) and the full reference with every option at its built-in default.

#include <string_view>

namespace qob::cmd::qob {

// Every line is blank or starts with "#", so as YAML this is an empty document and sets no key. A
// new suggestion has to be commented out as well, or creating the file would change settings.
inline constexpr std::string_view kMinimalConfigTemplate =
    R"(# zorvik.yaml: the settings of qob.
#
# qob runs without any settings: add only what should change.
# "qob config create --full" writes a reference documenting every option,
# "qob config path" lists where qob looks for this file and
# "qob config validate" checks it.

# Trust an additional CA (a PEM file) for registry TLS:
# ca_cert: /path/to/ca.pem
)";

// The values are typed out here, not taken from the settings code, so a changed default has to be
// changed here too. In the hook example, removing just the "#" of each line leaves post-install
// indented by two spaces, which nests it under hooks; the "{}" after hooks must go then, because a
// key cannot have both an inline and an indented value.
inline constexpr std::string_view kFullConfigTemplate =
    R"(# zorvik.yaml: the settings of qob (reference: every option at its default).
#
# Read from up to four places, lowest priority first: the system
# configuration directory, the user configuration directory, ./zorvik.yaml
# and --config <file> ("qob config path" lists them). A key set in a
# higher-priority file replaces the same key of a lower one, even when it is
# set to its default: delete the options you do not mean to set.

# Registries recorded by name, as "qob docker-config import" writes them and
# "qob registry sync" turns into registry contexts. An entry has name,
# registry (host[:port]), an optional username and an optional plaintext
# password (written only with --insecure-store; never commit it).
registries: []

# A PEM file of extra CA certificates for registry TLS ($ZORVIK_CA_CERT
# overrides it).
ca_cert: ""

# The default of --insecure-store for "qob login" and "qob docker-config import".
insecure_store: false

# Where auto-sign keys are kept.
signing:
  # file: key files under the data home; quessa: the secret store, as
  # qob/signing/auto/<hash> ($QOB_AUTO_SIGN_KEYS overrides it).
  auto_sign_keys: file
  # How the secret-store program is run.
  quessa:
    # The program; empty means quessa found on the search path.
    bin: ""
    # Passed as its --config; empty means its own search (QUESSA_CONFIG
    # included).
    config: ""

# macOS re-signs installed Mach-O files with a local identity so that it
# keeps privacy permissions across updates. Ignored on other systems.
macos_codesign:
  # SHA-1 of a code-signing certificate (40 hexadecimal digits); empty: off.
  identity: ""
  # The keychain holding it (must be in the user's keychain search list) and
  # a file with its password to unlock it; empty: do not unlock.
  keychain: ""
  keychain_password_file: ""
  # Goes before each file's name as its signing identifier; empty means
  # local.zorvik.
  identifier_prefix: ""

# Programs run around package changes. Events: pre-install (after download
# and trust checks; a non-zero exit refuses the install), post-install,
# post-upgrade and post-remove. Each hook runs as an argument vector without
# a shell, with PATH, HOME, TMPDIR, the variables listed in its env, the
# QOB_ package variables and the details as JSON on standard input. Hooks
# are read only from the user's and the system's zorvik.yaml and --config
# (never from ./zorvik.yaml), plus the executable files in
# <config dir>/hooks/<event>.d/. --no-hooks or QOB_NO_HOOKS=1 skips them.
hooks: {}
#  post-install:
#    - match: "acme/*"
#      run: [notify-send, installed]
#      timeout: 5m
#      env: [DISPLAY]
)";

}  // namespace qob::cmd::qob
