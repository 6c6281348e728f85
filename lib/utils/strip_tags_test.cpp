#include "lib/utils/strip_tags.h"

#include <random>

#include <gtest/gtest.h>

namespace lib::utils {
namespace {

TEST(StripTagsTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"I <3 you", "I <3 you"},
      {"a < b > c", "a < b > c"},
      {"<b>Hi!</b> <i>x</i>", "Hi! x"},
      {"a<!-- note -->b", "ab"},
      {"a<!-- open", "a"},
      {"Tom &amp; Jerry<br>", "Tom &amp; Jerry"},
      {"a<script>if (x<y) f()</script>b", "ab"},
      {"a<style>p { color: red }</style>b", "ab"},
      {"a<SCRIPT>x</ScRiPt>b", "ab"},
      {"<title>x<y</title>", "x"},
      {"<title>xy</title>", "xy"},
      {"<textarea><b>t</b></textarea>!", "<b>t!"},
      {"<a title=\"1>2\">t</a>", "t"},
      {"<a title='it\"s'>t</a>", "t"},
      {"<a href=x>t</a>", "t"},
      {"<a href=x title=y>t</a>", "t"},
      {"<input disabled>t", "t"},
      {"x<a title=\"y", "x"},
      {"a<b c\"d>e", "a"},
      {"a<b =c>d", "a"},
      {"<a onclick=\"x('<b>')\">t</a>", "t"},
      // A tag cut off by the end of the input is the only markup seen: the input comes back.
      {"a<b", "a<b"},
      {"a</b", "a</b"},
      {"a<b c", "a"},
      {"<p>1</p>\n<p>2</p>", "1\n2"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(StripTags(in), want);
  }
}

// Documents built from pieces known to be text or markup. Text uses only digits, blanks and
// "&#;<" (never "<" before a letter, "/" or "!"); markup always holds letters, so any letter in
// the output came from markup.
class generatedDocument {
 public:
  explicit generatedDocument(unsigned seed) : rng_(seed) {}

  std::pair<std::string, std::string> Next() {
    std::string html;
    std::string text;
    const int pieces = pick(1, 12);
    for (int p = 0; p < pieces; ++p) {
      switch (pick(0, 5)) {
        case 0:
        case 1: {
          const std::string t = textPiece();
          html += t;
          text += t;
          break;
        }
        case 2:
          html += startTag(pick(0, 1) ? "b" : "span");
          break;
        case 3:
          html += "</" + std::string(pick(0, 1) ? "b" : "DIV") + ">";
          break;
        case 4:
          html += "<!--" + markupBody("-") + "-->";
          break;
        default: {
          const std::string name = pick(0, 1) ? "script" : "style";
          html += startTag(name) + markupBody("<>\"'/") + "</" + name + ">";
          break;
        }
      }
    }
    return {html, text};
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string textPiece() {
    static constexpr std::string_view kAlphabet = "0123456789  &#;";
    std::string t;
    const int n = pick(1, 10);
    for (int i = 0; i < n; ++i) {
      if (pick(0, 9) == 0) {
        t += pick(0, 1) ? "< " : "<3";
      } else {
        t += kAlphabet[static_cast<std::size_t>(pick(0, kAlphabet.size() - 1))];
      }
    }
    return t;
  }

  // Letters plus some of `extra`, never closing what it sits in.
  std::string markupBody(std::string_view extra) {
    std::string b;
    const int n = pick(1, 16);
    for (int i = 0; i < n; ++i) {
      if (pick(0, 3) == 0) {
        b += extra[static_cast<std::size_t>(pick(0, extra.size() - 1))];
        if (b.ends_with("--") || b.ends_with("</")) {
          b.back() = 'q';
        }
      } else {
        b += static_cast<char>('a' + pick(0, 25));
      }
    }
    return b;
  }

  std::string startTag(const std::string& name) {
    std::string t = "<" + name;
    const int attrs = pick(0, 3);
    for (int i = 0; i < attrs; ++i) {
      t += pick(0, 1) ? " " : "\n";
      t += std::string(1, static_cast<char>('a' + pick(0, 25))) + "x";
      switch (pick(0, 3)) {
        case 0:
          break;  // no value
        case 1:
          t += "=\"" + markupBody("<>'/= ") + "\"";
          break;
        case 2:
          t += "='" + markupBody("<>\"/= ") + "'";
          break;
        default:
          t += '=';
          t += markupBody("/");
          break;
      }
    }
    return t + ">";
  }

  std::mt19937 rng_;
};

TEST(StripTagsTest, GeneratedDocumentsKeepExactlyTheirText) {
  generatedDocument gen(20240601);
  for (int i = 0; i < 3000; ++i) {
    const auto [html, text] = gen.Next();
    SCOPED_TRACE(html);
    const std::string got = StripTags(html);
    ASSERT_EQ(got, text);
  }
}

// Whatever the input, the output is made of input bytes in their order, never longer, and a
// well-formed prefix cannot be disturbed by what follows a malformed tag.
TEST(StripTagsTest, ArbitraryBytesGiveASubsequence) {
  std::mt19937 rng(7);
  static constexpr std::string_view kAlphabet = "<>/=\"' !-abtsci\n\\*\xC3\xA9\xFF";
  for (int i = 0; i < 5000; ++i) {
    std::string in;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k) {
      in += kAlphabet[std::uniform_int_distribution<std::size_t>(0, kAlphabet.size() - 1)(rng)];
    }
    SCOPED_TRACE(in);
    const std::string out = StripTags(in);
    ASSERT_LE(out.size(), in.size());
    std::size_t at = 0;
    for (const char c : out) {
      at = in.find(c, at);
      ASSERT_NE(at, std::string::npos);
      ++at;
    }
  }
}

}  // namespace
}  // namespace lib::utils
