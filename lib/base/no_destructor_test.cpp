/*
 * Builds a NoDestructor in a block, changes its value through the wrapper, and checks that leaving
 * the block destroys nothing.
 */
#include "lib/base/no_destructor.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace lib::base {
namespace {

struct Probe {
  Probe(int* counter, std::string text) : destroyed(counter), name(std::move(text)) {}
  ~Probe() { ++*destroyed; }
  int* destroyed;
  std::string name;
};

TEST(NoDestructorTest, BuildsInPlaceAndNeverDestroys) {
  // Outlives the block, so it can be read once the wrapper is gone.
  int destroyed = 0;
  {
    NoDestructor<Probe> probe(&destroyed, "registry");
    EXPECT_EQ(probe->name, "registry");
    (*probe).name += "!";
    EXPECT_EQ(probe.get()->name, "registry!");
  }
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
}  // namespace lib::base
