#include "docs/docs.h"

#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "docs/template.h"

namespace docs {
namespace {

// Compact JSON of the value; a value JSON cannot carry (text that is not UTF-8) gives empty text.
std::string marshal(const TemplateValue& value) {
  try {
    return std::visit([](const auto& v) { return nlohmann::json(v).dump(); }, value);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::string escapeLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const swaggerInfo DocInfo{
    .Version = "0.1",
    .Host = "",
    .BasePath = "/v1",
    .Schemes = {},
    .Title = "亲友圈 API",
    .Description = "亲友圈服务Api.</br> 接口规范: </br> 1.接口中金额单位为分",
};

std::string RenderDoc(std::string_view tmpl, const swaggerInfo& info) {
  swaggerInfo filled = info;
  filled.Description = escapeLineFeeds(filled.Description);
  Template t("swagger_info");
  t.Funcs({{"marshal", marshal}});
  if (!t.Parse(tmpl).Ok()) {
    return std::string(tmpl);
  }
  lib::base::Result<std::string> doc = t.Execute(FieldsOf(filled));
  if (!doc.Ok()) {
    return std::string(tmpl);
  }
  return std::move(doc).Value();
}

std::string s::ReadDoc() const {
  return RenderDoc(docTemplate, DocInfo);
}

namespace {

// Runs during program initialisation. It sits in the same file as ReadDoc and the target is an
// OBJECT library, so this object is always part of the executable that links `docs`.
[[maybe_unused]] const bool kRegistered = [] {
  Register(kSwaggerName, std::make_unique<s>());
  return true;
}();

}  // namespace

}  // namespace docs
