// Links the module but calls nothing of the document's own code, as the batch program does:
// the registration must still be there.
#include <gtest/gtest.h>

#include "docs/registry.h"

namespace docs {
namespace {

TEST(RegistrationTest, SurvivesLinkingWithoutOtherReferences) {
  const Swagger* provider = Lookup("swagger");
  ASSERT_NE(provider, nullptr) << "the document's registration was dropped by the linker";
  EXPECT_TRUE(provider->ReadDoc().starts_with("{\n    \"schemes\": [],"));
}

}  // namespace
}  // namespace docs
