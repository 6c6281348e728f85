// The description document of the club HTTP interface (Swagger 2.0), filled from a fixed info
// record and registered under "swagger" when the program starts. Link this target directly into
// the executable that should carry the registration (see CMakeLists.txt).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "docs/registry.h"
#include "lib/base/fields.h"

namespace docs {

// The name the document is registered under.
inline constexpr std::string_view kSwaggerName = "swagger";

// The values the document's placeholders are filled with.
struct swaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;

  static constexpr auto Fields() {
    return std::tuple{
        lib::base::Field{"Version", &swaggerInfo::Version},
        lib::base::Field{"Host", &swaggerInfo::Host},
        lib::base::Field{"BasePath", &swaggerInfo::BasePath},
        lib::base::Field{"Schemes", &swaggerInfo::Schemes},
        lib::base::Field{"Title", &swaggerInfo::Title},
        lib::base::Field{"Description", &swaggerInfo::Description},
    };
  }
};

extern const swaggerInfo DocInfo;

// The document with its six placeholders, embedded from docs/swagger.json at build time.
extern const std::string_view docTemplate;

// `tmpl` filled from `info`. Text values go in unescaped (line feeds of the description become
// \n), so they must not hold quotes or backslashes. Never fails: a template that does not parse
// or fill comes back unchanged.
std::string RenderDoc(std::string_view tmpl, const swaggerInfo& info);

// The provider registered under kSwaggerName.
struct s final : Swagger {
  // docTemplate filled from DocInfo.
  std::string ReadDoc() const override;
};

}  // namespace docs
