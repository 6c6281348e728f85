// A small text-template filler for documents with placeholders: `{{.Field}}` prints a field of
// the data, `{{ fn .Field }}` prints what the named function makes of it. Nothing else (no
// pipelines, conditions or trim markers) is understood; such actions fail to parse.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/result.h"

namespace docs {

// A value a template can print: a text, or a list of texts (printed as [a b]).
using TemplateValue = std::variant<std::string, std::vector<std::string>>;

// The field of the data called `name`, or nullopt when the data has no such field.
using TemplateData = std::function<std::optional<TemplateValue>(std::string_view name)>;

// A template function: takes one value, returns the text to print.
using TemplateFunc = std::function<std::string(const TemplateValue&)>;

class Template {
 public:
  explicit Template(std::string name) : name_(std::move(name)) {}

  // Adds functions callable from actions; must come before Parse, which resolves the names.
  Template& Funcs(std::map<std::string, TemplateFunc, std::less<>> funcs);

  // Splits `text` into literal text and actions. On failure the template is left empty.
  lib::base::Error Parse(std::string_view text);

  // Fills the parsed template. Fails when an action names a field the data does not have.
  lib::base::Result<std::string> Execute(const TemplateData& data) const;

 private:
  struct Piece {
    std::string text;  // literal text, or the field name of an action
    bool action = false;
    TemplateFunc func;  // empty: print the field as it is
    int line = 0;       // where the action starts, for error messages
  };

  lib::base::Error errorAt(int line, std::string_view what) const;

  std::string name_;
  std::map<std::string, TemplateFunc, std::less<>> funcs_;
  std::vector<Piece> pieces_;
};

// The text and list-of-text fields of a record with a field table, by their field names. The
// record must outlive the returned lookup.
template <lib::base::Record T>
TemplateData FieldsOf(const T& record) {
  return [&record](std::string_view name) {
    std::optional<TemplateValue> found;
    lib::base::ForEachField(record, [&](const auto& field, const auto& value) {
      using M = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::is_constructible_v<TemplateValue, const M&>) {
        if (!found && field.name == name) {
          found.emplace(value);
        }
      }
    });
    return found;
  };
}

}  // namespace docs
