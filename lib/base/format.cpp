/*
 * Turns a format and type-erased arguments into text appended to the caller's string.
 * AppendFormatted copies the literal stretches, has ReadDirective fill a FormatSpec for each
 * directive and hands that to the next argument, whose type leads to one of the Append functions.
 * Those build a body first and then give it to Pad, the one place where the width is applied. A
 * verb that does not suit the type goes to AppendBadVerb instead, so the mismatch shows in the
 * output. Widths and text precisions count characters, which is why the UTF-8 helpers come first.
 */
#include "lib/base/format.h"

#include <cmath>
#include <cstdio>

namespace lib::base {
namespace format_detail {
namespace {

// Decodes one UTF-8 character at s[i]; an invalid byte gives {0xFFFD, 1} like Go's decoder.
std::pair<char32_t, int> decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Starting at 0xC2 shuts out overlong two-byte forms. For C3 A9 the result is (3 << 6) | 0x29 =
  // 0xE9, width 2.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) {
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byteAt(i + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    const char32_t r = ((b0 & 0x0F) << 12) | ((byteAt(i + 1) & 0x3F) << 6) | (byteAt(i + 2) & 0x3F);
    // Overlong forms and surrogates are refused here and fall through to the one-byte error
    // result.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      return {r, 3};
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const char32_t r = ((b0 & 0x07) << 18) | ((byteAt(i + 1) & 0x3F) << 12) |
                       ((byteAt(i + 2) & 0x3F) << 6) | (byteAt(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      return {r, 4};
    }
  }
  return {0xFFFD, 1};
}

// Steps by the widths decodeRune reports, so an invalid byte counts as one character and the loop
// moves on even in broken text.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<std::size_t>(decodeRune(s, i).second);
  }
  return n;
}

// The first `runes` characters of s.
std::string_view truncateRunes(std::string_view s, int runes) {
  std::size_t i = 0;
  for (int n = 0; n < runes && i < s.size(); ++n) {
    i += static_cast<std::size_t>(decodeRune(s, i).second);
  }
  return s.substr(0, i);
}

// Close to Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// blank; other blanks, controls, format characters, private use and non-characters are not.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xAD) {
    return false;
  }
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  // The mask drops the plane number, so the last two code points of a plane match: 0x1FFFE &
  // 0xFFFE is 0xFFFE.
  if ((r >= 0xD800 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE ||
      r >= 0xF0000) {
    return false;
  }
  return true;
}

// Writes exactly the given number of digits, filled from the right with leading zeros: 0xA in 2
// digits gives 0a. The count must not exceed the 16 bytes of buf, and higher digits of v are
// dropped.
void appendHex(std::string& out, std::uint64_t v, int digits, bool upper) {
  const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[16];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = table[v & 0xF];
    v >>= 4;
  }
  out.append(buf, static_cast<std::size_t>(digits));
}

// The size of r decides the length; its bits are then spread in groups of six, highest first:
// 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isNumericVerb(char verb) {
  return verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b' || verb == 'v';
}

}  // namespace

// Never shortens: a body at or over the width goes out whole. An unset width (-1) counts as 0, and
// minus is tested first, so it wins over zero.
void Pad(std::string& out, std::string_view body, const FormatSpec& style, bool numeric) {
  const std::size_t width = style.width < 0 ? 0 : static_cast<std::size_t>(style.width);
  const std::size_t length = runeCount(body);
  if (length >= width) {
    out.append(body);
    return;
  }
  const std::size_t fill = width - length;
  if (style.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (style.zero && numeric) {
    // Zeros go between the sign and the digits.
    std::size_t signLength =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With width 5, -5 becomes -0005.
    out.append(body.substr(0, signLength));
    out.append(fill, '0');
    out.append(body.substr(signLength));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Gives %!d(string=x) for a string x under %d. Width and flags have no effect on the marker.
void AppendBadVerb(std::string& out, const FormatSpec& style, std::string_view typeName,
                   std::string_view valueText) {
  out += "%!";
  out += style.verb;
  out += '(';
  out += typeName;
  out += '=';
  out += valueText;
  out += ')';
}

void AppendInteger(std::string& out, std::uint64_t magnitude, bool negative,
                   const FormatSpec& style, std::string_view typeName) {
  std::string body;
  if (negative) {
    body += '-';
  } else if (style.plus && style.verb != 'v') {
    // Under %v a plus asks for field names, so it adds no sign to an integer.
    body += '+';
  } else if (style.space) {
    body += ' ';
  }
  // Base 2 needs the most room, 64 digits, so the conversions below cannot run out of space and
  // their error codes are ignored.
  char digits[72];
  switch (style.verb) {
    case 'v':
    case 'd': {
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
      (void)ec;
      body.append(digits, end);
      break;
    }
    case 'x':
    case 'X': {
      if (style.sharp) {
        body += style.verb == 'x' ? "0x" : "0X";
      }
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, 16);
      (void)ec;
      std::string hex(digits, end);
      // to_chars writes letters in lower case, so %X converts them afterwards.
      if (style.verb == 'X') {
        for (char& c : hex) {
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
      }
      body += hex;
      break;
    }
    case 'o': {
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, 8);
      (void)ec;
      body.append(digits, end);
      break;
    }
    case 'b': {
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, 2);
      (void)ec;
      body.append(digits, end);
      break;
    }
    case 'c':
      appendUtf8(body, static_cast<char32_t>(magnitude));
      Pad(out, body, style, false);
      return;
    case 'q': {
      std::string ch;
      appendUtf8(ch, static_cast<char32_t>(magnitude));
      body = "'" + ch + "'";
      Pad(out, body, style, false);
      return;
    }
    default: {
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
      (void)ec;
      // Starts afresh rather than from body, which may already hold a plus or blank added by a
      // flag.
      std::string text = negative ? "-" : "";
      text.append(digits, end);
      AppendBadVerb(out, style, typeName, text);
      return;
    }
  }
  if (style.precision >= 0 && style.verb != 'v') {
    // A precision sets the minimum number of digits.
    const std::size_t signLength = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    const std::size_t digitCount = body.size() - signLength;
    // For -5 at precision 3, two zeros go in after the sign: -005.
    if (digitCount < static_cast<std::size_t>(style.precision)) {
      body.insert(signLength, static_cast<std::size_t>(style.precision) - digitCount, '0');
    }
    // The precision has settled the zeros, so the width is filled with blanks: 5 under %08.3d
    // gives five blanks and 005.
    FormatSpec noZero = style;
    noZero.zero = false;
    Pad(out, body, noZero, true);
    return;
  }
  Pad(out, body, style, isNumericVerb(style.verb));
}

// The value arrives as a double whatever its source type. For isFloat32 the shortest form is
// computed after narrowing back to float, so a float 0.1 prints as 0.1 and not with the longer
// digits of its double value.
void AppendFloat(std::string& out, double value, bool isFloat32, const FormatSpec& style) {
  std::string body;
  if (std::isnan(value)) {
    body = "NaN";
  } else if (std::isinf(value)) {
    body = value < 0 ? "-Inf" : "+Inf";
  } else {
    char buf[512];
    char verb = style.verb;
    if (verb == 'v' || (verb == 'g' && style.precision < 0)) {
      // Shortest digits that read back as the same value; exponent form for very large or
      // small magnitudes (Go's rule for %v: exponent < -4 or >= 21).
      std::to_chars_result r =
          isFloat32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                                    std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
      std::string sci(buf, r.ptr);
      const std::size_t ePos = sci.find('e');
      // Sign, digits and exponent are taken apart so that the layout can be chosen below: 1500
      // arrives as 1.5e+03 and gives digits 15 and exponent 3.
      const int exponent = std::stoi(sci.substr(ePos + 1));
      std::string mantissa = sci.substr(0, ePos);
      const bool negative = !mantissa.empty() && mantissa[0] == '-';
      if (negative) {
        mantissa.erase(0, 1);
      }
      std::string digits;
      for (char c : mantissa) {
        if (c != '.') {
          digits += c;
        }
      }
      const int limit = verb == 'v' ? 21 : std::max<int>(static_cast<int>(digits.size()), 1);
      // A double's shortest form has at most 17 digits, so %g switches at 21 just as %v does: 1e20
      // is written out, 1e21 becomes 1e+21.
      if (exponent < -4 || exponent >= (verb == 'v' ? limit : std::max(limit, 21))) {
        std::string m = digits.substr(0, 1);
        if (digits.size() > 1) {
          m += '.';
          m += digits.substr(1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        body = (negative ? "-" : "") + m + ebuf;
      } else if (exponent < 0) {
        body = negative ? "-0." : "0.";
        // 0.0015 has digits 15 and exponent -3, hence two zeros after the point.
        body.append(static_cast<std::size_t>(-exponent - 1), '0');
        body += digits;
      } else {
        std::string intPart;
        std::string fracPart;
        // The integer part needs exponent + 1 digits. For 1500 the digits 15 are filled up with
        // two zeros; 12.5, with digits 125 and exponent 1, is cut into 12 and 5.
        if (static_cast<int>(digits.size()) <= exponent + 1) {
          intPart =
              digits + std::string(static_cast<std::size_t>(exponent + 1) - digits.size(), '0');
        } else {
          intPart = digits.substr(0, static_cast<std::size_t>(exponent + 1));
          fracPart = digits.substr(static_cast<std::size_t>(exponent + 1));
        }
        body = (negative ? "-" : "") + intPart + (fracPart.empty() ? "" : "." + fracPart);
      }
      if (style.plus && !negative) {
        body.insert(body.begin(), '+');
      }
    } else if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' ||
               verb == 'G') {
      const int precision = style.precision < 0 ? 6 : style.precision;
      char f[16];
      // Builds a format such as %+.2f for snprintf. The width is left out because Pad applies it,
      // and 16 bytes hold even a ten-digit precision.
      std::snprintf(f, sizeof f, "%%%s.%d%c", style.plus ? "+" : "", precision, verb);
      std::snprintf(buf, sizeof buf, f, value);
      body = buf;
    } else {
      std::string text;
      FormatSpec plain;
      // The default verb v takes the shortest-digits branch, so the recursion ends after this one
      // call.
      AppendFloat(text, value, isFloat32, plain);
      AppendBadVerb(out, style, isFloat32 ? "float32" : "float64", text);
      return;
    }
  }
  Pad(out, body, style, true);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto [r, width] = decodeRune(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    // Width 1 marks a broken byte, shown by its raw value. A real U+FFFD in the text decodes with
    // width 3 and is kept as a character.
    if (r == 0xFFFD && width == 1) {
      out += "\\x";
      appendHex(out, byte, 2, false);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrint(r)) {
          out.append(text.substr(i, static_cast<std::size_t>(width)));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2, false);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4, false);
        } else {
          out += "\\U";
          appendHex(out, r, 8, false);
        }
    }
    i += static_cast<std::size_t>(width);
  }
  out += '"';
}

void AppendText(std::string& out, std::string_view text, const FormatSpec& style) {
  // Cut before quoting, so under %q the quote marks and escapes do not count toward the precision.
  std::string_view shown = style.precision >= 0 ? truncateRunes(text, style.precision) : text;
  switch (style.verb) {
    case 'v':
    case 's':
      Pad(out, shown, style, false);
      return;
    case 'q': {
      std::string body;
      AppendQuoted(body, shown);
      Pad(out, body, style, false);
      return;
    }
    case 'x':
    case 'X': {
      std::string body;
      // For %x the precision counts input bytes.
      std::string_view bytes =
          style.precision >= 0 ? text.substr(0, std::min<std::size_t>(text.size(), style.precision))
                               : text;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (style.space && i > 0) {
          body += ' ';
        }
        // %.2x of abc prints 6162, or 61 62 with the space flag.
        appendHex(body, static_cast<unsigned char>(bytes[i]), 2, style.verb == 'X');
      }
      Pad(out, body, style, false);
      return;
    }
    default:
      // Shows the whole text, even when a precision was given.
      AppendBadVerb(out, style, "string", text);
  }
}

void AppendBool(std::string& out, bool value, const FormatSpec& style) {
  if (style.verb == 'v' || style.verb == 't') {
    Pad(out, value ? "true" : "false", style, false);
    return;
  }
  AppendBadVerb(out, style, "bool", value ? "true" : "false");
}

// Does not look at the verb, since references below the top level come here under whichever verb
// applies to their container. Pad is told the body is not numeric, so a zero flag still pads with
// blanks.
void AppendPointer(std::string& out, const void* p, const FormatSpec& style) {
  std::string body = "0x";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
  (void)ec;
  body.append(buf, end);
  Pad(out, body, style, false);
}

}  // namespace format_detail

void AppendFormatted(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  std::size_t argIndex = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    // Fresh for each directive, so flags, width and precision do not carry over to the next.
    FormatSpec style;
    // On success i has moved past the verb. On failure the loop ends, but arguments not yet used
    // are still listed below.
    if (!format_detail::ReadDirective(format, i, style)) {
      out += "%!(NOVERB)";
      break;
    }
    // A literal percent sign uses up no argument.
    if (style.verb == '%') {
      out += '%';
      continue;
    }
    // The rest of the format is still processed: %d %d with the single argument 1 gives 1
    // %!d(MISSING).
    if (argIndex >= args.size()) {
      out += "%!";
      out += style.verb;
      out += "(MISSING)";
      continue;
    }
    args[argIndex++].Format(out, style);
  }
  if (argIndex < args.size()) {
    // The format x with arguments 1 and 2 gives x%!(EXTRA 1, 2).
    out += "%!(EXTRA ";
    for (std::size_t k = argIndex; k < args.size(); ++k) {
      if (k > argIndex) {
        out += ", ";
      }
      args[k].Format(out, FormatSpec{});
    }
    out += ')';
  }
}

void AppendJoined(std::string& out, std::span<const FormatArg> args) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    // Both neighbours are checked by type: the values a, 1, 2, b become a1 2b.
    if (k > 0 && !args[k].IsText() && !args[k - 1].IsText()) {
      out += ' ';
    }
    args[k].Format(out, FormatSpec{});
  }
}

}  // namespace lib::base
