/*
 * Drives the template filler through whole runs: fill registers two functions, parses the text and
 * executes it on a Sample, handing back the error of whichever step fails. One table pairs texts
 * with their output, another pairs faulty texts with the exact message, line number included. The
 * last test parses twice on one template to see what a failed parse leaves behind.
 */
#include "docs/template.h"

#include <tuple>

#include <gtest/gtest.h>

namespace docs {
namespace {

struct Sample {
  std::string Name;
  std::vector<std::string> Tags;
  // An int cannot become a TemplateValue, so FieldsOf skips this field and `{{.Count}}` fails like
  // a name that does not exist.
  int Count = 0;

  static constexpr auto Fields() {
    return std::tuple{lib::base::Field{"Name", &Sample::Name},
                      lib::base::Field{"Tags", &Sample::Tags},
                      lib::base::Field{"Count", &Sample::Count}};
  }
};

// std::get throws for a list, so this function fits only text fields such as `.Name`.
std::string angle(const TemplateValue& v) {
  return "<" + std::get<std::string>(v) + ">";
}

lib::base::Result<std::string> fill(std::string_view text, const Sample& data) {
  Template t("t");
  // Must come before Parse, which resolves function names as it reads; `angle` would otherwise be
  // reported as not defined.
  t.Funcs({{"angle", angle}, {"count", [](const TemplateValue& v) {
                                return std::to_string(std::get<std::vector<std::string>>(v).size());
                              }}});
  if (lib::base::Error err = t.Parse(text); !err.Ok()) {
    return err;
  }
  return t.Execute(FieldsOf(data));
}

TEST(TemplateTest, Fills) {
  const Sample data{.Name = "ann", .Tags = {"x", "y"}, .Count = 3};
  const std::pair<const char*, const char*> cases[] = {
      {"a{{.Name}}b", "aannb"},
      {"{{ .Name }}|{{\t.Name\n}}", "ann|ann"},
      {"{{.Tags}}", "[x y]"},
      {"{{ angle .Name }} {{count .Tags}}", "<ann> 2"},
      {"}} { no actions here }", "}} { no actions here }"},
      {"", ""},
      {"{{.Name}}{{.Name}}", "annann"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = fill(text, data);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(TemplateTest, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"x\n{{.Name", "template: t:2: unclosed action"},
      {"{{ upper .Name }}", "template: t:1: function \"upper\" not defined"},
      {"{{ }}", "template: t:1: missing value for command"},
      {"{{.}}", "template: t:1: unsupported action \"{{.}}\""},
      {"{{ angle .Name .Tags }}", "template: t:1: unsupported action \"{{ angle .Name .Tags }}\""},
      {"{{- .Name -}}", "template: t:1: unsupported action \"{{- .Name -}}\""},
      {"{{ .Name | angle }}", "template: t:1: unsupported action \"{{ .Name | angle }}\""},
      {"a\nb\n{{\n.Name}}\n{{.Missing}}", "template: t:5: can't evaluate field Missing"},
      {"{{.Count}}", "template: t:1: can't evaluate field Count"},  // neither text nor list
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = fill(text, Sample{.Name = "ann", .Tags = {}});
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), want);
  }
}

TEST(TemplateTest, FailedParseLeavesNothingToFill) {
  Template t("t");
  ASSERT_TRUE(t.Parse("kept").Ok());
  ASSERT_FALSE(t.Parse("lost {{.Name").Ok());
  // The temporary Sample lives until the end of this statement, long enough for the lookup, which
  // holds only a reference to it.
  const auto got = t.Execute(FieldsOf(Sample{}));
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace docs
