// Throughput of the escapers and of tag stripping on 1 MiB inputs, next to a bare memchr scan of
// the same bytes as the limit. Run: lib_utils_bench --benchmark_counters_tabular=true
#include <cstring>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/utils/escaper.h"
#include "lib/utils/strip_tags.h"

namespace lib::utils {
namespace {

// Each input is cut to exactly this many bytes, so the rates reported for different inputs compare
// directly.
constexpr std::size_t kSize = 1 << 20;

// Words and blanks: nothing any of the measured operations changes.
std::string plainText() {
  // The seed is fixed, so repeated runs of one build measure the same text.
  std::mt19937 rng(1);
  std::string s;
  s.reserve(kSize);
  while (s.size() < kSize) {
    const int len = std::uniform_int_distribution<int>(2, 9)(rng);
    for (int i = 0; i < len; ++i) {
      s += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(rng));
    }
    s += std::uniform_int_distribution<int>(0, 11)(rng) == 0 ? ". " : " ";
  }
  // The last word can overshoot: from kSize - 1, nine letters and ". " end ten bytes past kSize,
  // which this cuts off.
  s.resize(kSize);
  return s;
}

// The same without blanks, for the URL normaliser, which must escape every blank.
std::string plainURLText() {
  std::string s = plainText();
  for (char& c : s) {
    if (c == ' ') {
      c = '/';
    }
  }
  return s;
}

std::string typicalHTML() {
  std::mt19937 rng(2);
  static const char* const kChunks[] = {
      "<p class=\"intro\">Welcome back to the club, see you at the table tonight.</p>\n",
      "<a href=\"/clubs/1234?tab=rank&amp;week=12\" title=\"Weekly rank\">Weekly rank</a>\n",
      "<ul><li>Games played: 42</li><li>Rank: 3</li></ul>\n",
      "<div id=\"main\" data-user=\"77\"><span>It's your turn &mdash; don't wait!</span></div>\n",
      "<img src=\"/img/avatar.png\" alt=\"avatar\" width=\"64\" height=\"64\">\n",
      "<script>var rank = {\"week\": 3, \"month\": 9}; if (rank.week < 5) show();</script>\n",
      "Plain sentence between tags with a number 1024 and a comma, like most text.\n",
  };
  std::string s;
  // The slack lets the last chunk run past kSize without a reallocation.
  s.reserve(kSize + 256);
  while (s.size() < kSize) {
    s += kChunks[std::uniform_int_distribution<std::size_t>(0, std::size(kChunks) - 1)(rng)];
  }
  // The cut may fall inside a tag or a reference, so the text can end in an unclosed "<...".
  s.resize(kSize);
  return s;
}

// Letters and blanks with one byte in ten one of < > & " '.
std::string tenPercentSpecial() {
  std::mt19937 rng(3);
  static constexpr std::string_view kSpecial = "<>&\"'";
  std::string s = plainText();
  for (char& c : s) {
    // One draw in ten, from 0 to 9, hits 0. The hit replaces a letter, dot or blank in place, so
    // the length stays kSize.
    if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
      c = kSpecial[std::uniform_int_distribution<std::size_t>(0, kSpecial.size() - 1)(rng)];
    }
  }
  return s;
}

const std::string& input(int which) {
  // Built once, on the first call. The benchmarks ask for their input before the timed loop, so
  // generation isn't measured. The order must match kPlain to kPlainURL below and kNames in
  // setLabel, since the index isn't checked.
  static const std::string inputs[] = {plainText(), typicalHTML(), tenPercentSpecial(),
                                       plainURLText()};
  return inputs[which];
}

constexpr int kPlain = 0;
constexpr int kTypical = 1;
constexpr int kTenPercent = 2;
constexpr int kPlainURL = 3;

void setLabel(benchmark::State& state, int which) {
  static const char* const kNames[] = {"plain", "typical_html", "ten_percent_special",
                                       "plain_no_blanks"};
  state.SetLabel(kNames[which]);
  // Counts input bytes, not output bytes, so an escaper that lengthens its text gets no credit for
  // it. Must be called after the loop, because before it the iteration count is still 0.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input(which).size()));
}

void BM_Memchr(benchmark::State& state) {
  const std::string& s = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // No input holds the byte 1, so memchr has to scan to the end. DoNotOptimize keeps the
    // compiler from dropping a call whose result is unused.
    benchmark::DoNotOptimize(std::memchr(s.data(), '\x01', s.size()));
  }
  setLabel(state, static_cast<int>(state.range(0)));
}

// The copy every operation makes when it has nothing to change, since it returns a new text.
void BM_MemchrAndCopy(benchmark::State& state) {
  const std::string& s = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(s.data(), '\x01', s.size()));
    std::string copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
  setLabel(state, static_cast<int>(state.range(0)));
}

// The parameter's type picks the valueList overload of each escaper over the initializer_list one
// of the same name.
template <std::string (*Escaper)(valueList)>
void BM_Escaper(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  // Made once outside the loop, so the time covers the escaper and the making and freeing of its
  // result, not the wrapping of the input.
  const Value arg(input(which));
  for (auto _ : state) {
    std::string out = Escaper(std::span(&arg, 1));
    benchmark::DoNotOptimize(out.data());
  }
  setLabel(state, which);
}

void BM_StripTags(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& s = input(which);
  for (auto _ : state) {
    std::string out = StripTags(s);
    benchmark::DoNotOptimize(out.data());
  }
  setLabel(state, which);
}

BENCHMARK(BM_Memchr)->Arg(kPlain)->Arg(kTypical)->Arg(kTenPercent);
BENCHMARK(BM_MemchrAndCopy)->Arg(kPlain);
// Name replaces the name that the macro would derive from the template expression.
BENCHMARK(BM_Escaper<htmlEscaper>)
    ->Name("BM_htmlEscaper")
    ->Arg(kPlain)
    ->Arg(kTypical)
    ->Arg(kTenPercent);
BENCHMARK(BM_Escaper<jsStrEscaper>)
    ->Name("BM_jsStrEscaper")
    ->Arg(kPlain)
    ->Arg(kTypical)
    ->Arg(kTenPercent);
// kPlainURL is the case with nothing to change here. kPlain has a blank after each word, and each
// grows from one byte to the three of "%20".
BENCHMARK(BM_Escaper<urlNormalizer>)
    ->Name("BM_urlNormalizer")
    ->Arg(kPlainURL)
    ->Arg(kPlain)
    ->Arg(kTypical)
    ->Arg(kTenPercent);
// The plain input has no tags, the typical one has well-formed markup, and the last has stray "<",
// ">" and quotes at random places.
BENCHMARK(BM_StripTags)->Arg(kPlain)->Arg(kTypical)->Arg(kTenPercent);

}  // namespace
}  // namespace lib::utils

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
