#include "lib/vornic/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace lib::vornic {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool parseInt(std::string_view text, Value& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8;
    digits.remove_prefix(2);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') {
    return false;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return false;
  }
  constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kSignedMax + 1) {
      return false;
    }
    out.kind = Value::Kind::Int;
    out.integer = magnitude == kSignedMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else if (magnitude > kSignedMax) {
    out.kind = Value::Kind::Uint;
    out.unsigned_ = magnitude;
  } else {
    out.kind = Value::Kind::Int;
    out.integer = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

bool parseFloat(std::string_view text, Value& out) {
  static const std::pair<std::string_view, double> kSpecial[] = {
      {".inf", INFINITY},   {".Inf", INFINITY},  {".INF", INFINITY},   {"+.inf", INFINITY},
      {"+.Inf", INFINITY},  {"+.INF", INFINITY}, {"-.inf", -INFINITY}, {"-.Inf", -INFINITY},
      {"-.INF", -INFINITY}, {".nan", NAN},       {".NaN", NAN},        {".NAN", NAN}};
  for (const auto& [name, v] : kSpecial) {
    if (text == name) {
      out.kind = Value::Kind::Float;
      out.real = v;
      return true;
    }
  }
  if (text.find_first_of(".eE") == std::string_view::npos) {
    return false;
  }
  std::string_view body = text;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
  }
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.' || body[0] == '-')) {
    return false;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size()) {
    return false;
  }
  out.kind = Value::Kind::Float;
  out.real = v;
  return true;
}

// Plain scalars are typed as YAML's core schema types them; quoted ones stay texts.
Value fromScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return Value::Text(text);
  }
  Value v;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return v;
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    v.kind = Value::Kind::Bool;
    v.boolean = true;
    return v;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    v.kind = Value::Kind::Bool;
    return v;
  }
  if (parseInt(text, v) || parseFloat(text, v)) {
    return v;
  }
  return Value::Text(text);
}

std::string depthError() {
  return "YAML document nested deeper than " + std::to_string(kMaxYamlDepth) + " levels";
}
std::string nodesError() {
  return "YAML document expands to more than " + std::to_string(kMaxYamlNodes) + " nodes";
}
std::string textError() {
  return "YAML document expands to more than " + std::to_string(kMaxYamlText) + " bytes of text";
}

// Converts a parsed YAML document within bounds on what its aliases may expand to: an alias is a
// reference to an earlier node, so a document of a kilobyte can name a billion nodes, or (an
// alias inside its own anchor) an endless one.
class yamlReader {
 public:
  // The value of `node`, read up to the first bound passed (see error()): every loop below stops
  // at it, so nothing is read after it.
  Value read(const YAML::Node& node, int depth = 0) {
    if (depth > kMaxYamlDepth) {
      error_ = depthError();
      return Value();
    }
    if (++nodes_ > kMaxYamlNodes) {
      error_ = nodesError();
      return Value();
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        if (!takeText(node.Scalar().size())) {
          return Value();
        }
        return fromScalar(node);
      case YAML::NodeType::Sequence: {
        Value v;
        v.kind = Value::Kind::List;
        v.list.reserve(room(node.size()));
        for (const auto& item : node) {
          v.list.push_back(read(item, depth + 1));
          if (!error_.empty()) {
            break;
          }
        }
        return v;
      }
      case YAML::NodeType::Map: {
        Value v = Value::Map();
        v.map.reserve(room(node.size()));
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) {
            continue;  // only text-like keys can name a field or a map entry
          }
          if (!takeText(entry.first.Scalar().size())) {
            break;
          }
          v.map.emplace_back(entry.first.Scalar(), read(entry.second, depth + 1));
          if (!error_.empty()) {
            break;
          }
        }
        return v;
      }
      default:
        return Value();
    }
  }

  // Which bound was passed; empty when none was.
  const std::string& error() const { return error_; }

 private:
  // How many of `children` to make room for at once: never more than the nodes still allowed.
  std::size_t room(std::size_t children) const {
    return std::min(children, kMaxYamlNodes - std::min(nodes_, kMaxYamlNodes));
  }

  bool takeText(std::size_t bytes) {
    text_ += bytes;
    if (text_ > kMaxYamlText) {
      error_ = textError();
      return false;
    }
    return true;
  }

  std::size_t nodes_ = 0;
  std::size_t text_ = 0;
  std::string error_;
};

// Walks the parser's events, before any tree is built, counting what yamlReader counts on
// its way through the document in the same order, and stops the parse at the first bound
// passed: a document that passes one in its own text then costs what reading it that far
// costs, not what building its tree would. An alias is counted as its anchor's root alone (its
// expansion is left to yamlReader), so every count here is at most yamlReader's: a document
// refused here is refused by yamlReader too, and one without aliases before that point with
// the same error.
class yamlScanner : public YAML::EventHandler {
 public:
  // Thrown out of the parser to end the parse: a bound was passed, or the root is no map.
  struct stop {};

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    note(anchor, std::nullopt);
    node(std::nullopt, /*opens=*/false, /*scalarKey=*/false);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (anchor < anchors_.size() && anchors_[anchor].has_value()) {
      node(*anchors_[anchor], /*opens=*/false, /*scalarKey=*/true);
    } else {
      node(std::nullopt, /*opens=*/false, /*scalarKey=*/false);
    }
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    note(anchor, value.size());
    node(value.size(), /*opens=*/false, /*scalarKey=*/true);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    note(anchor, std::nullopt);
    node(std::nullopt, /*opens=*/true, /*scalarKey=*/false, /*isMap=*/false);
  }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    note(anchor, std::nullopt);
    node(std::nullopt, /*opens=*/true, /*scalarKey=*/false, /*isMap=*/true);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapEnd() override { close(); }

  // Whether the document's root is a map; false until its first node.
  bool rootIsMap() const { return rootIsMap_; }
  // Which bound was passed; empty when none was.
  const std::string& error() const { return error_; }

 private:
  struct frame {
    bool isMap = false;
    bool atKey = true;       // a map's next node is a key
    bool skipValue = false;  // the entry's key is not a scalar: yamlReader skips its value
  };

  // The scalar size of every anchored scalar (by anchor number), for aliases used as keys.
  void note(YAML::anchor_t anchor, std::optional<std::size_t> scalar) {
    if (anchor == YAML::NullAnchor) {
      return;
    }
    if (anchors_.size() <= anchor) {
      anchors_.resize(anchor + 1);
    }
    anchors_[anchor] = scalar;
  }

  // One node: `text` its scalar size (none for a null or a collection), `opens` whether a
  // collection starts, `scalarKey` whether it can name a map entry.
  void node(std::optional<std::size_t> text, bool opens, bool scalarKey, bool isMap = false) {
    if (skipped_ > 0) {
      skipped_ += opens ? 1 : 0;
      return;
    }
    if (frames_.empty() && !seenRoot_) {
      seenRoot_ = true;
      rootIsMap_ = isMap;
      if (!isMap) {
        throw stop{};  // decodes as an empty map whatever follows
      }
    }
    if (!frames_.empty() && frames_.back().isMap) {
      frame& parent = frames_.back();
      const bool atKey = parent.atKey;
      parent.atKey = !atKey;
      if (atKey || parent.skipValue) {
        // A key is text, not a node; a key that is no text drops its entry, value and all.
        parent.skipValue = atKey && !scalarKey;
        if (parent.skipValue || !atKey) {
          skipped_ += opens ? 1 : 0;
          return;
        }
        take(*text);
        return;
      }
    }
    if (frames_.size() > static_cast<std::size_t>(kMaxYamlDepth)) {
      error_ = depthError();
      throw stop{};
    }
    if (++nodes_ > kMaxYamlNodes) {
      error_ = nodesError();
      throw stop{};
    }
    if (text) {
      take(*text);
    }
    if (opens) {
      frames_.push_back(frame{isMap});
    }
  }

  void close() {
    if (skipped_ > 0) {
      --skipped_;
      return;
    }
    if (!frames_.empty()) {
      frames_.pop_back();
    }
  }

  void take(std::size_t bytes) {
    text_ += bytes;
    if (text_ > kMaxYamlText) {
      error_ = textError();
      throw stop{};
    }
  }

  std::vector<frame> frames_;  // the open collections yamlReader reads
  std::size_t skipped_ = 0;    // open collections inside an entry yamlReader skips
  std::vector<std::optional<std::size_t>> anchors_;
  bool seenRoot_ = false;
  bool rootIsMap_ = false;
  std::size_t nodes_ = 0;
  std::size_t text_ = 0;
  std::string error_;
};

}  // namespace

Value Value::Text(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& [name, value] : map) {
    if (name == key) {
      return &value;
    }
  }
  for (const auto& [name, value] : map) {
    if (EqualFold(name, key)) {
      return &value;
    }
  }
  return nullptr;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "nil";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Uint:
      return "uint64";
    case Value::Kind::Float:
      return "float64";
    case Value::Kind::String:
      return "string";
    case Value::Kind::List:
      return "slice";
    case Value::Kind::Map:
      return "map";
  }
  return "unknown";
}

Value FromJson(const nlohmann::ordered_json& json) {
  Value v;
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = json.get<bool>();
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      v.kind = Value::Kind::Int;
      v.integer = json.get<std::int64_t>();
      break;
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        v.kind = Value::Kind::Uint;
        v.unsigned_ = u;
      } else {
        v.kind = Value::Kind::Int;
        v.integer = static_cast<std::int64_t>(u);
      }
      break;
    }
    case nlohmann::ordered_json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.real = json.get<double>();
      break;
    case nlohmann::ordered_json::value_t::string:
      v.kind = Value::Kind::String;
      v.text = json.get<std::string>();
      break;
    case nlohmann::ordered_json::value_t::array:
      v.kind = Value::Kind::List;
      for (const auto& item : json) {
        v.list.push_back(FromJson(item));
      }
      break;
    case nlohmann::ordered_json::value_t::object:
      v.kind = Value::Kind::Map;
      for (const auto& [key, item] : json.items()) {
        v.map.emplace_back(key, FromJson(item));
      }
      break;
    default:
      break;
  }
  return v;
}

lib::base::Result<Value> ParseYamlMap(std::string_view text) {
  try {
    const std::string document(text);
    {
      std::istringstream in(document);
      YAML::Parser parser(in);
      yamlScanner scanner;
      try {
        parser.HandleNextDocument(scanner);
      } catch (const yamlScanner::stop&) {
      }
      if (!scanner.rootIsMap()) {
        return Value::Map();
      }
      if (!scanner.error().empty()) {
        return lib::base::Error(scanner.error());
      }
    }
    YAML::Node root = YAML::Load(document);
    if (!root.IsMap()) {
      return Value::Map();
    }
    yamlReader reader;
    Value map = reader.read(root);
    if (!reader.error().empty()) {
      return lib::base::Error(reader.error());
    }
    return map;
  } catch (const std::bad_alloc&) {
    return lib::base::Error(std::string(kOutOfMemory));
  } catch (const std::exception&) {
    return Value::Map();  // an unreadable document decodes as an empty one
  }
}

nlohmann::ordered_json ParseJson(std::string_view text) {
  bool tooDeep = false;
  auto json = nlohmann::ordered_json::parse(
      text,
      [&tooDeep](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
        if (depth > kMaxJsonDepth) {
          tooDeep = true;
          return false;  // nothing of it is kept
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (tooDeep) {
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  return json;
}

lib::base::Result<Value> ParseJsonMap(std::string_view text) {
  try {
    auto json = ParseJson(text);
    if (json.is_object()) {
      return FromJson(json);
    }
    return Value::Map();
  } catch (const std::bad_alloc&) {
    return lib::base::Error(std::string(kOutOfMemory));
  }
}

}  // namespace lib::vornic
