/*
 * Turns a list of values into one text and the kind of that text. stringify first follows
 * references through indirect, then borrows a lone text or safe text from the caller, and
 * otherwise appends each value's default form to a new string. A borrowed result points into the
 * caller's values, so these must outlive it.
 */
#include "lib/utils/content.h"

#include <nlohmann/json.hpp>

#include "lib/base/format.h"

namespace lib::utils {
namespace {

template <class T>
struct isSafeText : std::false_type {};
template <contentType K>
struct isSafeText<safeText<K>> : std::true_type {};

// Whether the value counts as a text when neighbours are joined.
bool isText(const Value* v) {
  return v != nullptr && std::visit(
                             [](const auto& x) {
                               using T = std::decay_t<decltype(x)>;
                               return std::is_same_v<T, std::string> || isSafeText<T>::value;
                             },
                             v->Get());
}

// v must already have been through indirect, whose null for an absent reference is written as
// "<nil>". A renderer is asked for its text first, then its JSON, and adds nothing when it has
// neither or the JSON failed.
void appendDefault(std::string& out, const Value* v) {
  if (v == nullptr) {
    out += "<nil>";
    return;
  }
  const lib::base::FormatSpec style;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (isSafeText<T>::value) {
          out += x.String();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Renderer>>) {
          if (!x) {
            out += "<nil>";
          } else if (auto text = x->Text()) {
            out += *text;
          } else if (auto json = x->JSON(); json && json->Ok()) {
            out += json->Value();
          }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const nlohmann::json>>) {
          // The replace handler writes U+FFFD for invalid UTF-8, where the default one would
          // throw.
          out += x ? x->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "<nil>";
        } else if constexpr (std::is_same_v<T, Value::Ref>) {
          out += "<nil>";  // indirect() already followed every present reference
        } else {
          lib::base::FormatValue(out, x, style);  // numbers, booleans, errors
        }
      },
      v->Get());
}

}  // namespace

// Returns the address of v itself when v is no reference. An absent value is therefore not null
// here; only an empty reference is.
const Value* indirect(const Value& v) {
  const Value* p = &v;
  while (const auto* ref = std::get_if<Value::Ref>(&p->Get())) {
    if (!*ref) {
      return nullptr;
    }
    p = ref->get();
  }
  return p;
}

std::shared_ptr<const nlohmann::json> MakeJSON(const nlohmann::json& j) {
  return std::make_shared<const nlohmann::json>(j);
}

stringified stringify(std::span<const Value> args) {
  if (args.size() == 1) {
    if (const Value* v = indirect(args[0])) {
      if (const auto* text = std::get_if<std::string>(&v->Get())) {
        // The explicit view picks the borrowing constructor; passing the string itself would copy
        // it into `owned`.
        return stringified(std::string_view(*text), contentTypePlain);
      }
      std::string_view text;
      contentType kind = contentTypePlain;
      const bool isSafe = std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (isSafeText<T>::value) {
              text = x.String();
              kind = T::kKind;
              return true;
            } else {
              return false;
            }
          },
          v->Get());
      if (isSafe) {
        return stringified(text, kind);
      }
    }
  }
  std::string out;
  bool prevText = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value* v = indirect(args[i]);
    const bool text = isText(v);
    // {1, 2} gives "1 2", but {"a", 1} gives "a1" and {1, "a", 2} gives "1a2".
    if (i > 0 && !text && !prevText) {
      out += ' ';
    }
    appendDefault(out, v);
    prevText = text;
  }
  // Safe texts joined here lose their kind: two HTML values come out as plain, so htmlEscaper
  // escapes their markup.
  return stringified(std::move(out), contentTypePlain);
}

}  // namespace lib::utils
