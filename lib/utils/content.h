// Values handed to the escapers: texts, numbers, booleans, errors, absent values, values that
// render themselves, references to other values, and texts already known to be safe for one kind
// of place in a document.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/utils/context.h"

namespace lib::utils {

// A text of a caller-vouched kind; each kind is a type of its own so that escapers can tell it
// from ordinary text.
template <contentType Kind>
class safeText {
 public:
  static constexpr contentType kKind = Kind;
  safeText() = default;
  explicit safeText(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  friend bool operator==(const safeText&, const safeText&) = default;

 private:
  std::string text_;
};

using CSS = safeText<contentTypeCSS>;            // a style sheet, rule, property or value
using HTML = safeText<contentTypeHTML>;          // a document fragment
using HTMLAttr = safeText<contentTypeHTMLAttr>;  // attributes, e.g. ` dir="ltr"`
using JS = safeText<contentTypeJS>;              // a script expression
using JSStr = safeText<contentTypeJSStr>;        // what goes between script string quotes
using URL = safeText<contentTypeURL>;            // a URL or URL part

// A value that renders itself. Override what the type supports; the defaults say "not supported".
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Its text form.
  virtual std::optional<std::string> Text() const { return std::nullopt; }
  // Its JSON text, or the error that stopped writing it.
  virtual std::optional<lib::base::Result<std::string>> JSON() const { return std::nullopt; }
};

class Value {
 public:
  using Ref = std::shared_ptr<const Value>;
  using Storage =
      std::variant<std::monostate, std::string, CSS, HTML, HTMLAttr, JS, JSStr, URL, std::int64_t,
                   std::uint64_t, double, bool, lib::base::Error, std::shared_ptr<const Renderer>,
                   Ref, std::shared_ptr<const nlohmann::json>>;

  Value() = default;        // absent
  Value(std::nullptr_t) {}  // NOLINT: implicit by design, as are the rest
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  template <contentType K>
  Value(safeText<K> text) : v_(std::move(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T number) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(number);
    } else {
      v_ = static_cast<std::uint64_t>(number);
    }
  }
  Value(double number) : v_(number) {}
  Value(bool b) : v_(b) {}
  Value(lib::base::Error err) : v_(std::move(err)) {}
  template <std::derived_from<Renderer> R>
  Value(std::shared_ptr<R> renderer) : v_(std::shared_ptr<const Renderer>(std::move(renderer))) {}
  Value(Ref reference) : v_(std::move(reference)) {}  // null: an absent reference
  Value(std::shared_ptr<const nlohmann::json> json) : v_(std::move(json)) {}
  // A raw pointer would silently turn into a boolean.
  template <class T>
  Value(const T*) = delete;

  const Storage& Get() const { return v_; }

 private:
  Storage v_;
};

// A reference to a copy of v.
inline Value::Ref Reference(Value v) {
  return std::make_shared<const Value>(std::move(v));
}

// Structured data, written as it is by the script value escaper.
std::shared_ptr<const nlohmann::json> MakeJSON(const nlohmann::json& j);

// A lone text is not copied: `text` refers either to the caller's value or to `owned`, which is
// why a stringified can be neither copied nor moved.
struct stringified {
  stringified(std::string_view borrowed, contentType kind) : text(borrowed), type(kind) {}
  stringified(std::string joined, contentType kind)
      : owned(std::move(joined)), text(owned), type(kind) {}
  stringified(const stringified&) = delete;
  stringified& operator=(const stringified&) = delete;

  std::string owned;
  std::string_view text;
  contentType type;
};

// The values as one text: a lone text or safe text keeps its kind; anything else is formatted in
// its default form, neighbours joined by a blank when neither is a text, with kind plain.
stringified stringify(std::span<const Value> args);

// The value behind any chain of references; nullptr for an absent reference.
const Value* indirect(const Value& v);

}  // namespace lib::utils
