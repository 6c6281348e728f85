/*
 * Checks the provider registry of the process, which the tests share and which has no removal, so
 * a name registered by one test stays taken for the rest of the run.
 */
#include "docs/registry.h"

#include <memory>

#include <gtest/gtest.h>

#include "docs/docs.h"

namespace docs {
namespace {

class FixedDoc final : public Swagger {
 public:
  std::string ReadDoc() const override { return "{}"; }
};

TEST(RegistryTest, SwaggerIsRegisteredAtStart) {
  const Swagger* provider = Lookup(kSwaggerName);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->ReadDoc(), s{}.ReadDoc());
}

TEST(RegistryTest, LookupByName) {
  EXPECT_EQ(Lookup("registry-test-unknown"), nullptr);
  auto provider = std::make_unique<FixedDoc>();
  // Taken before the move below leaves `provider` null.
  const Swagger* raw = provider.get();
  Register("registry-test-fixed", std::move(provider));
  EXPECT_EQ(Lookup("registry-test-fixed"), raw);
  EXPECT_EQ(Lookup("registry-test-fixed")->ReadDoc(), "{}");
  EXPECT_NE(Lookup(kSwaggerName), raw);
}

// The threadsafe style runs the test binary anew for each death check, so start-up registration
// has already taken "swagger" in the child.
TEST(RegistryDeathTest, SecondRegistrationUnderANameAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Register(kSwaggerName, std::make_unique<s>()),
               "docs: Register called twice for \"swagger\"");
  EXPECT_DEATH(Register("registry-test-null", nullptr), "null provider");
}

}  // namespace
}  // namespace docs
