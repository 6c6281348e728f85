#include "lib/logs/caller.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lib::logs {
namespace {

constexpr std::string_view kOperator = "operator";

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the operator token starting at `pos` ("operator()", "operator<<", "operator new"),
// or 0 when no operator name starts there.
std::size_t operatorLength(std::string_view s, std::size_t pos) {
  if (s.substr(pos, kOperator.size()) != kOperator || (pos > 0 && isIdentChar(s[pos - 1]))) {
    return 0;
  }
  std::size_t end = pos + kOperator.size();
  if (end < s.size() && isIdentChar(s[end])) {
    return 0;  // an identifier such as "operatorName"
  }
  if (s.substr(end, 2) == "()") {
    return end + 2 - pos;
  }
  // Everything up to the parameter list belongs to the operator ("operator<<", "operator new[]",
  // "operator std::string").
  while (end < s.size() && s[end] != '(') {
    ++end;
  }
  return end - pos;
}

}  // namespace

std::string QualifiedFunctionName(std::string_view prettyName) {
  std::string_view s = prettyName;
  if (const auto with = s.find(" [with "); with != std::string_view::npos) {
    s = s.substr(0, with);
  }

  // The name starts after the last blank outside brackets that precedes the parameter list; what
  // comes before it is the return type and specifiers such as "virtual" or "static".
  std::size_t nameStart = 0;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const std::size_t op = operatorLength(s, i); op > 0) {
      i += op - 1;
      continue;
    }
    const char c = s[i];
    if (c == '<' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == ']') && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0) {
      break;
    } else if (c == ' ' && depth == 0) {
      nameStart = i + 1;
    }
  }

  std::string out;
  out.reserve(s.size() - nameStart);
  for (std::size_t i = nameStart; i < s.size();) {
    if (const std::size_t op = operatorLength(s, i); op > 0) {
      out.append(s.substr(i, op));
      i += op;
      continue;
    }
    if (s[i] != '(') {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // A parameter list: skip it with whatever is nested inside.
    int parens = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '(') {
        ++parens;
      } else if (s[i] == ')' && --parens == 0) {
        ++i;
        break;
      }
    }
    // Qualifiers after it (" const", " &&", " volatile") up to the next scope or the end.
    if (i < s.size() && s[i] == ' ') {
      const auto scope = s.find("::", i);
      i = scope == std::string_view::npos ? s.size() : scope;
    }
  }
  return out;
}

namespace {

// Open-addressed table from the compiler's function-name pointer to the computed name. Lookups
// take no lock; entries are never removed, and the table itself is never destroyed, so a view
// handed out stays valid even while the process is ending.
constexpr std::size_t kSlots = 4096;  // 2^12, matching the shift in slotOf

struct NameSlot {
  std::atomic<const char*> key{nullptr};
  std::atomic<const std::string*> name{nullptr};
};

static_assert(std::is_trivially_destructible_v<NameSlot>);
constinit std::array<NameSlot, kSlots> gNameSlots{};

std::size_t slotOf(const char* key) {
  // Fibonacci hashing: literal addresses share their low bits too often to use them directly.
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 52);
}

}  // namespace

std::string_view CallerName(const SourceLocation& where) {
  const char* key = where.function_name();
  auto& slots = gNameSlots;
  std::size_t index = slotOf(key);
  for (std::size_t probe = 0; probe < kSlots; ++probe, index = (index + 1) % kSlots) {
    NameSlot& slot = slots[index];
    const char* seen = slot.key.load(std::memory_order_acquire);
    if (seen == nullptr) {
      if (!slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
        if (seen != key) {
          continue;  // another function took the slot first
        }
      } else {
        auto* name = new std::string(QualifiedFunctionName(key));
        slot.name.store(name, std::memory_order_release);
        slot.name.notify_all();
        return *name;
      }
    } else if (seen != key) {
      continue;
    }
    // The slot is ours; its name may still be in the making on another thread for a moment.
    slot.name.wait(nullptr, std::memory_order_acquire);
    return *slot.name.load(std::memory_order_acquire);
  }
  // More distinct callers than slots: fall back to the compiler's full text.
  return key;
}

}  // namespace lib::logs
