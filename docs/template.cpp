/*
 * Turns a text with `{{...}}` actions into a flat list of pieces, which can then be filled from
 * data any number of times. Parse cuts the text at the action marks, splits each action into words
 * and binds function names against the table built by Funcs, so unknown functions fail there.
 * Execute walks the pieces in order and looks up each field by name, which is why a missing field
 * shows only when filling.
 */
#include "docs/template.h"

#include <algorithm>
#include <cctype>

namespace docs {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The returned views point into `text`, so they last only as long as it does. Blank text gives an
// empty list.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(text.substr(start, i - start));
    }
  }
  return out;
}

// The casts matter: the <cctype> functions are undefined for a negative char, which a byte above
// 0x7f can be.
bool isIdentifier(std::string_view word) {
  if (word.empty() || std::isdigit(static_cast<unsigned char>(word.front())) != 0) {
    return false;
  }
  return std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

// ".Name" gives "Name"; anything else is not a field reference.
std::optional<std::string_view> fieldName(std::string_view word) {
  if (word.size() < 2 || word.front() != '.' || !isIdentifier(word.substr(1))) {
    return std::nullopt;
  }
  return word.substr(1);
}

std::string print(const TemplateValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return *text;
  }
  std::string out = "[";
  const auto& list = std::get<std::vector<std::string>>(value);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += list[i];
  }
  out += ']';
  return out;
}

}  // namespace

Template& Template::Funcs(std::map<std::string, TemplateFunc, std::less<>> funcs) {
  funcs.merge(funcs_);  // names already present keep the newer function
  funcs_ = std::move(funcs);
  return *this;
}

lib::base::Error Template::errorAt(int line, std::string_view what) const {
  return lib::base::Error("template: " + name_ + ":" + std::to_string(line) + ": " +
                          std::string(what));
}

lib::base::Error Template::Parse(std::string_view text) {
  // Cleared first and refilled only from the local list at the end, so every early return leaves
  // nothing to execute.
  pieces_.clear();
  std::vector<Piece> pieces;
  int line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find(kOpen, pos);
    const std::string_view literal =
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!literal.empty()) {
      Piece piece;
      piece.text = std::string(literal);
      pieces.push_back(std::move(piece));
      line += static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
    }
    if (open == std::string_view::npos) {
      break;
    }
    const std::size_t bodyStart = open + kOpen.size();
    const std::size_t close = text.find(kClose, bodyStart);
    if (close == std::string_view::npos) {
      return errorAt(line, "unclosed action");
    }
    const std::string_view body = text.substr(bodyStart, close - bodyStart);
    const std::vector<std::string_view> command = words(body);
    Piece piece;
    piece.action = true;
    piece.line = line;
    std::optional<std::string_view> field;
    // Three or more words leave `field` empty and end as an unsupported action, as `{{- .Name -}}`
    // does.
    if (command.size() == 1) {
      field = fieldName(command[0]);
    } else if (command.size() == 2) {
      if (!isIdentifier(command[0])) {
        return errorAt(line, "unexpected \"" + std::string(command[0]) + "\" in command");
      }
      const auto func = funcs_.find(command[0]);
      if (func == funcs_.end()) {
        return errorAt(line, "function \"" + std::string(command[0]) + "\" not defined");
      }
      // A copy, so a later Funcs call does not change pieces already parsed.
      piece.func = func->second;
      field = fieldName(command[1]);
    }
    // Must precede the test of `field`, which is empty for `{{ }}` too and would give the less
    // exact message.
    if (command.empty()) {
      return errorAt(line, "missing value for command");
    }
    if (!field) {
      return errorAt(line, "unsupported action \"{{" + std::string(body) + "}}\"");
    }
    piece.text = std::string(*field);
    pieces.push_back(std::move(piece));
    // Added after the piece took its line, so an error names the line where the action opens. For
    // "a\nb\n{{\n.Name}}\n{{.Missing}}" the count is 3 after the first literal, 4 after the first
    // body and 5 at the second action.
    line += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
    pos = close + kClose.size();
  }
  pieces_ = std::move(pieces);
  return {};
}

lib::base::Result<std::string> Template::Execute(const TemplateData& data) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (!piece.action) {
      out += piece.text;
      continue;
    }
    // An empty `data` function counts as having no fields; calling it would throw.
    const std::optional<TemplateValue> value = data ? data(piece.text) : std::nullopt;
    if (!value) {
      return errorAt(piece.line, "can't evaluate field " + piece.text);
    }
    out += piece.func ? piece.func(*value) : print(*value);
  }
  return out;
}

}  // namespace docs
