/*
 * Checks the recipe's rules, its derived names and its JSON decoding. The validation tests start
 * from valid(), change one thing and compare the whole message, so they also fix the wording and
 * the order in which rules are reported. The public key test builds its own key line byte by byte,
 * and the decoding test runs several texts over one recipe to show what is kept.
 */
#include "gui/installer/recipe.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qob::gui::installer {
namespace {

// A public key line whose id is 1122334455667788 (little-endian in the key
// bytes after "Ed").
constexpr std::string_view kKeyID = "1122334455667788";

// Returns a new recipe on each call, so a change made by one case cannot leak into the next.
// PublicKey stays empty, which lets cases change Key without having to match a key line.
Recipe valid() {
  return Recipe{.Product = "Acme Tool",
                .ID = "dev.acme.tool",
                .Package = "registry.example.com/acme/tool",
                .Channel = "stable",
                .Key = std::string(kKeyID),
                .Start = "tool"};
}

TEST(RecipeTest, Validate) {
  struct Case {
    std::function<void(Recipe&)> change;
    std::string want;
  };
  // Limits are tested from both sides: 64 letters pass and 65 fail, and a key id of 15, 17 or 64
  // digits fails where 16 pass. "registry.example.com/tool" fails although "acme/tool" passes,
  // because its first part reads as a registry and leaves a single name part. An empty want means
  // the recipe is valid.
  const Case cases[] = {
      {[](Recipe&) {}, ""},
      {[](Recipe& r) { r.Product = std::string(64, 'a'); }, ""},
      {[](Recipe& r) { r.Product = std::string(65, 'a'); },
       "installer: product \"" + std::string(65, 'a') +
           "\" must be 1-64 letters, digits, spaces or ._+-"},
      {[](Recipe& r) { r.Product = " Tool"; },
       "installer: product \" Tool\" must be 1-64 letters, digits, spaces or ._+-"},
      {[](Recipe& r) { r.Product = ""; },
       "installer: product \"\" must be 1-64 letters, digits, spaces or ._+-"},
      {[](Recipe& r) { r.ID = "a_b"; },
       "installer: id \"a_b\" must be letters, digits, '.' and '-'"},
      {[](Recipe& r) { r.Key = "abcdefabcdefabcd"; }, ""},
      {[](Recipe& r) { r.Key = std::string(15, 'a'); },
       "installer: key \"aaaaaaaaaaaaaaa\" is not a key fingerprint"},
      // Only a 16-digit key id can be granted by "trust policy allow".
      {[](Recipe& r) { r.Key = std::string(17, 'a'); },
       "installer: key \"aaaaaaaaaaaaaaaaa\" is not a key fingerprint"},
      {[](Recipe& r) { r.Key = std::string(64, 'a'); },
       "installer: key \"" + std::string(64, 'a') + "\" is not a key fingerprint"},
      {[](Recipe& r) { r.Start = ""; }, "installer: start \"\" must be an entrypoint name"},
      {[](Recipe& r) { r.Start = "bin/tool"; },
       "installer: start \"bin/tool\" must be an entrypoint name"},
      {[](Recipe& r) { r.Channel = ""; }, "installer: channel \"\" must be a tag"},
      {[](Recipe& r) { r.Channel = "a:b"; }, "installer: channel \"a:b\" must be a tag"},
      {[](Recipe& r) { r.Package = "acme/tool"; }, ""},
      {[](Recipe& r) { r.Package = "localhost/acme/tool"; }, ""},
      {[](Recipe& r) { r.Package = "registry.example.com/tool"; },
       "installer: package \"registry.example.com/tool\" must be registry/namespace/name without "
       "a tag"},
      // A registry on a port passes; a tag or digest after it does not, nor a
      // colon that is no port, nor a host that reads as an option.
      {[](Recipe& r) { r.Package = "localhost:5000/acme/tool"; }, ""},
      {[](Recipe& r) { r.Package = "127.0.0.1:5000/acme/tool"; }, ""},
      {[](Recipe& r) { r.Package = "127.0.0.1:5000/acme/tool:1.0"; },
       "installer: package \"127.0.0.1:5000/acme/tool:1.0\" must be registry/namespace/name "
       "without a tag"},
      {[](Recipe& r) { r.Package = "reg.example:http/acme/tool"; },
       "installer: package \"reg.example:http/acme/tool\" must be registry/namespace/name "
       "without a tag"},
      {[](Recipe& r) { r.Package = ":5000/acme/tool"; },
       "installer: package \":5000/acme/tool\" must be registry/namespace/name without a tag"},
      {[](Recipe& r) { r.Package = "--config=.y/a/b"; },
       "installer: package \"--config=.y/a/b\" must be registry/namespace/name without a tag"},
      {[](Recipe& r) { r.Start = "."; }, "installer: start \".\" must be an entrypoint name"},
      {[](Recipe& r) { r.Start = ".."; }, "installer: start \"..\" must be an entrypoint name"},
      {[](Recipe& r) { r.Package = "acme/Tool"; },
       "installer: package \"acme/Tool\" must be registry/namespace/name without a tag"},
      {[](Recipe& r) { r.Package = "acme/tool@sha256:00"; },
       "installer: package \"acme/tool@sha256:00\" must be registry/namespace/name without a tag"},
      {[](Recipe& r) { r.Options = {{.Key = "with_docs", .Label = "Docs"}}; }, ""},
      {[](Recipe& r) { r.Options = {{.Key = "Docs", .Label = "Docs"}}; },
       "installer: option \"Docs\" needs a key (a-z, 0-9, _) and a label"},
      {[](Recipe& r) { r.Options = {{.Key = "1docs", .Label = "Docs"}}; },
       "installer: option \"1docs\" needs a key (a-z, 0-9, _) and a label"},
      {[](Recipe& r) { r.Options = {{.Key = "docs", .Label = ""}}; },
       "installer: option \"docs\" needs a key (a-z, 0-9, _) and a label"},
      // The first broken rule wins.
      {[](Recipe& r) {
         // Both fields break a rule, but the expected message names the product alone.
         r.Product = "";
         r.ID = "";
       },
       "installer: product \"\" must be 1-64 letters, digits, spaces or ._+-"},
      {[](Recipe& r) { r.PublicKey = "not a key"; },
       "installer: public_key is not the key 1122334455667788"},
  };
  for (const Case& c : cases) {
    Recipe r = valid();
    c.change(r);
    // The message of no error is the empty string, so one comparison serves passing and failing
    // cases.
    EXPECT_EQ(r.Validate().message(), c.want);
  }
}

TEST(RecipeTest, PublicKeyMustCarryTheRecipesKeyID) {
  // "Ed", the id bytes 88 77 ... 11 (little-endian), 32 key bytes.
  std::string raw = "Ed";
  // Counts down from 0x88 at i = 0 to 0x88 - 0x77 = 0x11 at i = 7, which is the id
  // 1122334455667788 with its lowest byte first.
  for (int i = 0; i < 8; ++i) raw.push_back(static_cast<char>(0x88 - 0x11 * i));
  // Makes 2 + 8 + 32 = 42 bytes. That is a multiple of three, so the line comes out as 56
  // characters without padding.
  raw.append(32, '\x01');
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line;
  // Base64 by hand: three bytes form one 24-bit number, which is cut into four 6-bit indexes. The
  // first group, 45 64 88, gives 17, 22, 18 and 8, hence "RWSI".
  for (size_t i = 0; i < raw.size(); i += 3) {
    // The cast to uint8_t matters for bytes from 0x80 up: where char is signed they would be
    // negative and spill ones over the higher bits.
    uint32_t n = static_cast<uint8_t>(raw[i]) << 16;
    if (i + 1 < raw.size()) n |= static_cast<uint8_t>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) n |= static_cast<uint8_t>(raw[i + 2]);
    line += kB64[n >> 18 & 63];
    line += kB64[n >> 12 & 63];
    // A missing second or third byte would become "=", though 42 bytes never leave a short group.
    line += i + 1 < raw.size() ? kB64[n >> 6 & 63] : '=';
    line += i + 2 < raw.size() ? kB64[n & 63] : '=';
  }
  Recipe r = valid();
  r.PublicKey = line;
  EXPECT_FALSE(r.Validate()) << r.Validate().message();
  // Still 16 hex digits, so it passes the form rule and only the comparison with the public key's
  // id can fail. The message shows the recipe's Key, not the id found in the line.
  r.Key = "1122334455667789";
  EXPECT_EQ(r.Validate().message(), "installer: public_key is not the key 1122334455667789");
}

TEST(RecipeTest, NamesAndReference) {
  struct Case {
    std::string package, name;
  };
  // The first part is dropped when it reads as a host: localhost, a name with dots, or one with a
  // port. "acme/sub/tool" has three parts but no host, so it stays whole.
  const Case cases[] = {
      {"acme/tool", "acme/tool"},
      {"localhost/acme/tool", "acme/tool"},
      {"registry.example.com/acme/tool", "acme/tool"},
      {"host:5000/acme/tool", "acme/tool"},
      {"acme/sub/tool", "acme/sub/tool"},
  };
  for (const Case& c : cases) {
    Recipe r = valid();
    r.Package = c.package;
    EXPECT_EQ(r.Name(), c.name) << c.package;
  }
  Recipe r = valid();
  // The reference keeps the registry that Name leaves out.
  EXPECT_EQ(r.Reference(), "registry.example.com/acme/tool:stable");
  EXPECT_EQ(r.capabilities(), std::vector<std::string>{"desktop-app"});
  // A list that is set comes back as it is, in its own order, with nothing added to it.
  r.Capabilities = {"service", "desktop-app"};
  EXPECT_EQ(r.capabilities(), (std::vector<std::string>{"service", "desktop-app"}));
}

TEST(RecipeTest, DecodeIgnoresCaseAndUnknownKeysAndMergesOver) {
  Recipe r;
  // An error converts to true, so ASSERT_FALSE expects a clean decode. "PRODUCT" must reach
  // Product, and "extra" must be passed over whatever its type.
  ASSERT_FALSE(DecodeRecipe(R"({"PRODUCT":"A","id":"b","extra":1,"options":[{"key":"k",
      "label":"L","default":true}],"capabilities":["desktop-app"]})",
                            &r));
  EXPECT_EQ(r.Product, "A");
  EXPECT_EQ(r.ID, "b");
  EXPECT_EQ(r.Options, (std::vector<Option>{{.Key = "k", .Label = "L", .Default = true}}));
  // A second document replaces only the keys it holds.
  ASSERT_FALSE(DecodeRecipe(R"({"id":"c"})", &r));
  EXPECT_EQ(r.Product, "A");
  EXPECT_EQ(r.ID, "c");
  // From here each text must fail: a number where a string belongs, a text that ends too early,
  // and a wrong type inside a list element, whose error has to travel out through the nested
  // callbacks. What r holds afterwards is not checked.
  EXPECT_TRUE(DecodeRecipe(R"({"product":1})", &r));
  EXPECT_TRUE(DecodeRecipe("{", &r));
  EXPECT_TRUE(DecodeRecipe(R"({"options":[{"default":"yes"}]})", &r));
}

}  // namespace
}  // namespace qob::gui::installer
