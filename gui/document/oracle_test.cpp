// The tokenizer checked against an independent HTML parser: every start tag
// the parser's tree holds (without the elements it implies) must be a start
// tag of the tokenizer, in the same order, with the same attributes.

#include <gtest/gtest.h>
#include <gumbo.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/document/tokenizer.hpp"

namespace qob::gui::document {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "name key=val ..." of a start tag.
std::string describe(std::string_view name, const std::vector<Attribute>& attrs) {
  std::string out(name);
  for (const Attribute& a : attrs) out += " " + a.Key + "=" + a.Val;
  return out;
}

void walk(const GumboNode* node, std::vector<std::pair<unsigned, std::string>>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& el = node->v.element;
  if (el.original_tag.length > 0) {
    std::vector<Attribute> attrs;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      // The name as written: the parser adjusts names in SVG and MathML.
      std::string key(a->original_name.data, a->original_name.length);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      attrs.push_back({key, a->value});
    }
    GumboStringPiece tag = el.original_tag;
    gumbo_tag_from_original_text(&tag);
    std::string name(tag.data, tag.length);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(el.start_pos.offset, describe(name, attrs));
  }
  // A web view runs scripts, so the content of noscript is raw text there;
  // the parser reads it as markup, as without scripting.
  if (el.tag == GUMBO_TAG_NOSCRIPT) return;
  for (unsigned i = 0; i < el.children.length; ++i) {
    walk(static_cast<const GumboNode*>(el.children.data[i]), out);
  }
}

TEST(TokenizerOracle, AgreesWithAnHTMLParserOnThePageCorpus) {
  for (const char* page : {"testdata/pages/setup.html", "testdata/pages/fragments.html"}) {
    const std::string html = readFile(page);
    ASSERT_FALSE(html.empty()) << page;

    std::vector<std::pair<unsigned, std::string>> parsed;
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    walk(output->root, parsed);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    std::sort(parsed.begin(), parsed.end());

    std::vector<std::pair<unsigned, std::string>> tokenized;
    Tokenizer tz(html);
    Token t;
    while (tz.Next(t)) {
      if (t.Type == TokenType::StartTag || t.Type == TokenType::SelfClosingTag) {
        tokenized.emplace_back(t.Raw.data() - html.data(), describe(t.Name, t.Attrs));
      }
    }
    EXPECT_EQ(tokenized, parsed) << page;
  }
}

}  // namespace
}  // namespace qob::gui::document
