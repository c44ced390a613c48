/*
 * Checks the recipe rules by example. The tests of Validate start from fields that pass, spoil one
 * of them and look at the error, either only whether there is one or at its exact message. The
 * quoting, the entry caps, the accent colour and the repository name are called directly. Fields
 * holds views, so whatever a test assigns to a field must live until Validate has returned.
 */
#include "core/installerrecipe/rules.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qob::core::installerrecipe {
namespace {

// Success becomes an empty string, so that one comparison covers both whether there is an error
// and what it says.
std::string text(const base::Error& err) { return err ? err.message() : ""; }

// Fields that break no rule, so that a refusal comes from what a test changes. The views point at
// string literals, which live as long as the program; Capabilities stays empty, which passes.
Fields valid() {
  return {.Product = "Acme Tool",
          .ID = "dev.acme.tool",
          .Package = "registry.example.com/acme/tool",
          .Channel = "latest",
          .Key = "0123456789ABCDEF",
          .Start = "tool",
          .Options = {{.Key = "docs", .Label = "Docs"}}};
}

// The package rule as both the build and the installer read it.
TEST(Rules, Package) {
  struct Case {
    std::string package;
    bool ok;
  };
  // A first element with a dot or a colon, or localhost, is a registry address, and one element
  // after it is too few: registry.example.com/tool is refused, acme/tool is not. In
  // zorvik/acme/tool there is no address, just three elements of a path.
  const Case cases[] = {
      {"registry.example.com/acme/tool", true},
      {"zorvik/acme/tool", true},
      {"localhost/acme/tool", true},
      {"127.0.0.1:5000/acme/tool", true},
      {"localhost:5000/a/b/c", true},
      {"acme/tool", true},  // the default source names the registry
      {"acme_x/tool", true},
      {"acme/tool_x", true},
      {"registry.example.com/tool", false},
      {"127.0.0.1:5000/acme/tool:1.0", false},
      {"reg/acme/tool@sha256:" + std::string(64, '0'), false},
      {"reg/acme/tool:1.0@sha256:" + std::string(64, '0'), false},
      {"reg.example:http/acme/tool", false},
      {":5000/acme/tool", false},
      {"--config=.y/a/b", false},
      {"reg/acme/Tool", false},
      {"reg/acme//tool", false},
      {"reg/acme/tool/", false},
      {"reg/acme/to ol", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Fields f = valid();
    f.Package = c.package;
    for (Wording w : {Wording::kPayload, Wording::kSection}) {
      EXPECT_EQ(!Validate(f, w), c.ok) << c.package;
    }
  }
}

// The channel is a tag as the reference reader takes it: what the
// installer appends to the package after ":" names that tag and nothing
// else.
TEST(Rules, Channel) {
  struct Case {
    std::string channel;
    bool ok;
  };
  // The longest tag has 128 characters. A dot or a dash may stand inside a tag but not first:
  // beta_2-rc.1 passes, .hidden and -rm do not.
  const Case cases[] = {
      {"latest", true},
      {"1.2", true},
      {"beta_2-rc.1", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".hidden", false},
      {"-rm", false},
      {"a:b", false},
      {"a@b", false},
      {"a/b", false},
      {"a b", false},
      {"a\tb", false},
      {"a\x01b", false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    Fields f = valid();
    f.Channel = c.channel;
    for (Wording w : {Wording::kPayload, Wording::kSection}) {
      EXPECT_EQ(!Validate(f, w), c.ok) << c.channel;
    }
  }
  Fields f = valid();
  // A named string, because f.Channel is a view and a temporary would be gone before Validate
  // reads it. The message quotes the first 256 bytes, but counts all 60000.
  const std::string long_channel(60000, 'x');
  f.Channel = long_channel;
  EXPECT_EQ(
      text(Validate(f, Wording::kSection)),
      "installer.channel \"" + std::string(kMaxQuoted, 'x') + "\"... (60000 bytes) must be a tag");
}

// Only the capabilities that qob setup performs: any other would make
// every install of the product fail.
TEST(Rules, Capabilities) {
  Fields f = valid();
  for (std::string_view ok : {"desktop-app", "service", "vscode-extension"}) {
    f.Capabilities = {ok};
    EXPECT_FALSE(Validate(f, Wording::kPayload)) << ok;
  }
  f.Capabilities = {"desktop-app", "nosuch"};
  EXPECT_EQ(text(Validate(f, Wording::kSection)),
            "installer.capabilities: \"nosuch\" is not one qob setup performs (desktop-app, "
            "service, vscode-extension)");
  f.Capabilities = {"--key"};
  EXPECT_EQ(text(Validate(f, Wording::kPayload)),
            "installer: capability \"--key\" is not one qob setup performs (desktop-app, "
            "service, vscode-extension)");
  f.Capabilities = {""};
  EXPECT_TRUE(Validate(f, Wording::kPayload));
}

TEST(Rules, WordingNamesTheField) {
  Fields f = valid();
  f.Product = "";
  EXPECT_EQ(text(Validate(f, Wording::kPayload)),
            "installer: product \"\" must be 1-64 letters, digits, spaces or ._+-");
  EXPECT_EQ(text(Validate(f, Wording::kSection)),
            "installer.product \"\" must be 1-64 letters, digits, spaces or ._+-");
  // Starts afresh, since product is judged before the options and the empty one would be reported
  // instead. The label is good, so the capital letter in the key is the cause.
  f = valid();
  f.Options = {{.Key = "Docs", .Label = "x"}};
  EXPECT_EQ(text(Validate(f, Wording::kPayload)),
            "installer: option \"Docs\" needs a key (a-z, 0-9, _) and a label");
  EXPECT_EQ(text(Validate(f, Wording::kSection)),
            "installer.options: \"Docs\" needs a key (a-z, 0-9, _) and a label");
}

// Every message that quotes a value of the recipe stays short, however
// long the value.
TEST(Rules, MessagesQuoteABoundedPrefix) {
  const std::string huge(10 * 1024 * 1024, 'x');
  // The added character stands behind 10 MiB of x, far outside the 256 bytes that are quoted.
  // These are locals because the views that the functions below set must outlive the call of
  // Validate.
  const std::string id = huge + "_", start = huge + "/", channel = huge + ":";
  const std::vector<std::function<void(Fields&)>> fields = {
      [&](Fields& f) { f.Product = huge; },
      [&](Fields& f) { f.ID = id; },
      [&](Fields& f) { f.Key = huge; },
      [&](Fields& f) { f.Start = start; },
      [&](Fields& f) { f.Channel = channel; },
      [&](Fields& f) { f.Package = huge; },
      [&](Fields& f) { f.Options = {{.Key = huge, .Label = ""}}; },
      [&](Fields& f) { f.Capabilities = {huge}; },
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    Fields f = valid();
    fields[i](f);
    const std::string message = text(Validate(f, Wording::kPayload));
    EXPECT_FALSE(message.empty()) << i;
    // At most 399 bytes: the 256 quoted ones leave 143 for the quotes, the length and the rule's
    // words.
    EXPECT_LT(message.size(), 400u) << i;
    EXPECT_NE(message.find(" bytes)"), std::string::npos) << message;
  }
  EXPECT_EQ(text(CheckAccent(huge, Wording::kPayload)).size() < 400, true);
}

TEST(Rules, QuoteCut) {
  EXPECT_EQ(QuoteCut("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(QuoteCut(std::string(kMaxQuoted, 'a')), "\"" + std::string(kMaxQuoted, 'a') + "\"");
  EXPECT_EQ(QuoteCut(std::string(kMaxQuoted + 1, 'a')),
            "\"" + std::string(kMaxQuoted, 'a') + "\"... (257 bytes)");
  // A cut inside a two-byte character backs off to its first byte.
  const std::string accented = std::string(kMaxQuoted - 1, 'a') + "\xc3\xa9" + "z";
  // The value has 255 + 2 + 1 = 258 bytes. A cut after 256 would keep the first byte of the
  // accented letter without its second, so 255 are quoted.
  EXPECT_EQ(QuoteCut(accented), "\"" + std::string(kMaxQuoted - 1, 'a') + "\"... (258 bytes)");
}

TEST(Rules, EntryCaps) {
  struct Case {
    std::string name;
    uint64_t cap;
  };
  for (const Case& c : {Case{"recipe.json", kMaxRecipeBytes}, Case{"license.txt", kMaxLicenseBytes},
                        Case{"icon.png", kMaxIconBytes}}) {
    // The cap itself still passes: for recipe.json 65536 bytes are accepted and 65537 give the
    // message.
    EXPECT_FALSE(CheckEntrySize(c.name, c.cap)) << c.name;
    EXPECT_EQ(text(CheckEntrySize(c.name, c.cap + 1)),
              c.name + " is " + std::to_string(c.cap + 1) + " bytes, more than the " +
                  std::to_string(c.cap) + " bytes allowed");
  }
  EXPECT_FALSE(CheckEntrySize("qob", uint64_t{1} << 40)) << "the program has no such cap";
  EXPECT_FALSE(CheckEntrySize("Recipe.json", uint64_t{1} << 40)) << "an entry that is ignored";
}

TEST(Rules, Accent) {
  struct Case {
    std::string accent;
    bool ok;
    std::string on;
  };
  // The text colour is expected for refused accents too, because OnAccent gives an answer whether
  // or not CheckAccent accepts. The last row begins with a good colour, but the whole text must be
  // one.
  const Case cases[] = {
      {std::string(kDefaultAccent), true, "#000000"},
      {"#3b82f6", true, "#000000"},
      {"#2563eb", true, "#ffffff"},
      {"#c0392b", false, "#ffffff"},  // 2.7:1 on the dark page
      {"#08c", true, "#000000"},
      {"#ffffff", false, "#000000"},  // invisible on the light page
      {"#000000", false, "#ffffff"},  // invisible on the dark page
      {"#ffff00", false, "#000000"},  // 1.07:1 on white
      {"#000080", false, "#ffffff"},  // 1.5:1 on the dark page
      {"red", false, "#ffffff"},      // not a colour: white
      {"#12345", false, "#ffffff"},
      {"#gggggg", false, "#ffffff"},
      {"", false, "#ffffff"},
      {"#0b82b8;x:url(a)", false, "#ffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!CheckAccent(c.accent, Wording::kSection), c.ok) << c.accent;
    EXPECT_EQ(OnAccent(c.accent), c.on) << c.accent;
    // A refused row may be no colour at all, and ParseColour would then return nothing to
    // dereference.
    if (c.ok) {
      // Text on an accent that passes reaches 4.5:1.
      const Colour on = *ParseColour(OnAccent(c.accent));
      // The ratios of a colour to black and to white multiply to 21, so the larger is at least the
      // square root of 21, about 4.58. For #0b82b8 white gives 4.28 and black about 4.9, hence its
      // black text.
      EXPECT_GE(Contrast(*ParseColour(c.accent), on), 4.5) << c.accent;
    }
  }
  // White has luminance 1 and this background about 0.921: (1 + 0.05) / (0.921 + 0.05) = 1.08.
  EXPECT_TRUE(text(CheckAccent("#ffffff", Wording::kSection))
                  .starts_with("installer.accent \"#ffffff\" has a contrast of 1.08:1 with the "
                               "setup page's background #f5f6f8; it needs 3:1"))
      << text(CheckAccent("#ffffff", Wording::kSection));
}

TEST(Rules, Contrast) {
  EXPECT_NEAR(Contrast(*ParseColour("#000"), *ParseColour("#fff")), 21.0, 1e-9);
  EXPECT_NEAR(Contrast(*ParseColour("#0b82b8"), *ParseColour("#ffffff")), 4.28, 0.01);
  EXPECT_NEAR(Contrast(*ParseColour("#ff7b6b"), *ParseColour("#ffffff")), 2.53, 0.01);
}

TEST(Rules, Name) {
  EXPECT_EQ(Name("acme/tool"), "acme/tool");
  EXPECT_EQ(Name("localhost/acme/tool"), "acme/tool");
  EXPECT_EQ(Name("registry.example.com/acme/tool"), "acme/tool");
  EXPECT_EQ(Name("host:5000/acme/tool"), "acme/tool");
  // Without a dot or a colon, and not being localhost, the first element counts as part of the
  // path and stays.
  EXPECT_EQ(Name("zorvik/acme/tool"), "zorvik/acme/tool");
}

}  // namespace
}  // namespace qob::core::installerrecipe
