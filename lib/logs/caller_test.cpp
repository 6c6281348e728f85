/*
 * Checks the shortening of function names in two ways: on literal signatures passed straight to
 * QualifiedFunctionName, and on signatures the compiler itself produces, captured by the small
 * functions in callers and resolved through CallerName. The first pins the parsing rules, the
 * second shows that real spellings and the lookup table agree with them.
 */
#include "lib/logs/caller.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/logs/source_location.h"

namespace lib::logs {
namespace callers {

// The unnamed parameters put a list into the captured signature that the expected name must not
// contain.
SourceLocation plain(int, const char*) {
  return SourceLocation::current();
}

struct Ranker {
  SourceLocation run() const { return SourceLocation::current(); }
  // The lambda is called on the spot, so the location is taken inside its body and the name gains
  // a "::<lambda>" part.
  SourceLocation viaLambda() {
    return [](int) { return SourceLocation::current(); }(1);
  }
};

template <class T>
SourceLocation generic(T) {
  return SourceLocation::current();
}

}  // namespace callers

namespace {

TEST(QualifiedFunctionNameTest, StripsReturnTypeParametersAndBindings) {
  // In the std::pair case the blanks inside the angle brackets are at depth 1 or more, so only the
  // one after the last '>' moves the start of the name, leaving "ns::f".
  const std::pair<const char*, const char*> cases[] = {
      {"void internal::handler::command::runRank(const std::vector<long int>&)",
       "internal::handler::command::runRank"},
      {"int main()", "main"},
      {"int main(int, char**)", "main"},
      {"std::pair<int, std::__cxx11::basic_string<char> > ns::f(int)", "ns::f"},
      {"const char* ns::name()", "ns::name"},
      {"virtual void lib::logs::{anonymous}::Suite_Case_Test::TestBody()",
       "lib::logs::{anonymous}::Suite_Case_Test::TestBody"},
      {"lib::base::Error config::Reload(const config::EntityServer&) const", "config::Reload"},
      {"static void ns::Pool::Get()", "ns::Pool::Get"},
      {"ns::Pool::Pool(int)", "ns::Pool::Pool"},
      {"T ns::Max(T, T) [with T = int]", "ns::Max"},
      {"ns::run(int)::<lambda(int)>", "ns::run::<lambda>"},
      {"ns::run(int)::<lambda(int)>::<lambda()>", "ns::run::<lambda>::<lambda>"},
      {"void ns::Box::set(int) const::<lambda()>", "ns::Box::set::<lambda>"},
      {"bool ns::Key::operator<(const ns::Key&) const", "ns::Key::operator<"},
      {"void ns::Sink::operator()(std::string_view)", "ns::Sink::operator()"},
      {"ns::Stream& ns::operator<<(ns::Stream&, int)", "ns::operator<<"},
      {"ns::Wrapper::operator std::string() const", "ns::Wrapper::operator std::string"},
      {"void ns::Map<K, V>::put(K) [with K = int; V = char]", "ns::Map<K, V>::put"},
      {"", ""},
  };
  for (const auto& [pretty, want] : cases) {
    // Puts the signature into the failure message, since all cases share one assertion.
    SCOPED_TRACE(pretty);
    EXPECT_EQ(QualifiedFunctionName(pretty), want);
  }
}

TEST(CallerNameTest, NamesTheCompilersCallSites) {
  const std::pair<SourceLocation, const char*> cases[] = {
      {callers::plain(1, "x"), "lib::logs::callers::plain"},
      {callers::Ranker{}.run(), "lib::logs::callers::Ranker::run"},
      {callers::Ranker{}.viaLambda(), "lib::logs::callers::Ranker::viaLambda::<lambda>"},
      {callers::generic(2.5), "lib::logs::callers::generic"},
  };
  for (const auto& [where, want] : cases) {
    SCOPED_TRACE(where.function_name());
    EXPECT_EQ(CallerName(where), want);
    // The second lookup comes from the table and must agree with the first.
    EXPECT_EQ(CallerName(where).data(), CallerName(where).data());
  }
}

}  // namespace
}  // namespace lib::logs
