/*
 * Checks the tokenizer and the tag writer against literal HTML. The helper tokens runs a whole
 * input through Next, turns each token into one string with describe, and also checks that the Raw
 * slices join up to the input, so each table case tests both the split and that no byte is lost.
 */
#include "gui/document/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qob::gui::document {
namespace {

// A token as "<type> raw|name|key=val,key=val".
std::string describe(const Token& t) {
  // Indexed by the enum's value, so the order must match TokenType.
  static const char* kTypes[] = {"text", "start", "end", "self", "comment", "doctype"};
  std::string out = std::string(kTypes[static_cast<int>(t.Type)]) + " " + std::string(t.Raw);
  if (t.Type == TokenType::StartTag || t.Type == TokenType::SelfClosingTag ||
      t.Type == TokenType::EndTag) {
    out += "|" + t.Name + "|";
    for (std::size_t i = 0; i < t.Attrs.size(); ++i) {
      out += (i ? "," : "") + t.Attrs[i].Key + "=" + t.Attrs[i].Val;
    }
  }
  return out;
}

std::vector<std::string> tokens(std::string_view html) {
  std::vector<std::string> out;
  Tokenizer tz(html);
  Token t;
  std::string joined;
  // The same Token is reused, which works because Next resets it at the start of each call.
  while (tz.Next(t)) {
    out.push_back(describe(t));
    joined += t.Raw;
  }
  EXPECT_EQ(joined, html) << "the raw bytes of all tokens give the input back";
  return out;
}

TEST(Tokenizer, SplitsDocumentsIntoTokens) {
  struct Case {
    std::string html;
    std::vector<std::string> want;
  };
  // Mostly edge cases. In the title case, &#0; gives U+FFFD and &#150; gives U+2013, while the
  // unknown &bogus; and the unterminated &lt stay as written.
  const Case cases[] = {
      {"<!DOCTYPE html><P Class=a>x</P>",
       {"doctype <!DOCTYPE html>", "start <P Class=a>|p|class=a", "text x", "end </P>|p|"}},
      {"<img SRC='a b.png' alt=\"x &amp; y\" hidden>",
       {"start <img SRC='a b.png' alt=\"x &amp; y\" hidden>|img|src=a b.png,alt=x & y,hidden="}},
      {"<br/><br /><a href=x/>",
       {"self <br/>|br|", "self <br />|br|", "start <a href=x/>|a|href=x/"}},
      {"<!-- a <b> -->t<!---->", {"comment <!-- a <b> -->", "text t", "comment <!---->"}},
      {"<? pi ?><!bogus>", {"comment <? pi ?>", "comment <!bogus>"}},
      {"a < b <3 </>", {"text a < b <3 ", "comment </>"}},
      {"<script>if (a<b) x='</scr';</script>",
       {"start <script>|script|", "text if (a<b) x='</scr';", "end </script>|script|"}},
      {"<STYLE>a{}</style >", {"start <STYLE>|style|", "text a{}", "end </style >|style|"}},
      {"<style></style>", {"start <style>|style|", "end </style>|style|"}},
      {"<title><b>t</b></title>", {"start <title>|title|", "text <b>t</b>", "end </title>|title|"}},
      {"<a href=\"x", {"text <a href=\"x"}},
      {"x<a", {"text x", "text <a"}},
      {"</", {"text </"}},
      {"<a b = 'c' =d>", {"start <a b = 'c' =d>|a|b=c,=d="}},
      {"<p title='&#60;&#x3E;&#0;&#150;&bogus;&lt'>",
       {"start <p title='&#60;&#x3E;&#0;&#150;&bogus;&lt'>|p|title=<>\uFFFD\u2013&bogus;&lt"}},
      {"<xlink:a XLINK:HREF=u>", {"start <xlink:a XLINK:HREF=u>|xlink:a|xlink:href=u"}},
  };
  // The input is printed on a mismatch to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(tokens(c.html), c.want) << c.html;
}

// The value holds each character that escapeInto replaces, and the empty one shows that ="" is
// still written.
TEST(SerializeTag, WritesTheStandardForm) {
  Token t{.Type = TokenType::StartTag,
          .Name = "img",
          .Attrs = {{"src", "a\"b'c&<>\r"}, {"hidden", ""}}};
  EXPECT_EQ(SerializeTag(t), "<img src=\"a&#34;b&#39;c&amp;&lt;&gt;&#13;\" hidden=\"\">");
  t.Type = TokenType::SelfClosingTag;
  // With no attributes left, "/>" follows the name directly, without a space.
  t.Attrs.clear();
  EXPECT_EQ(SerializeTag(t), "<img/>");
}

}  // namespace
}  // namespace qob::gui::document
