#include <gtest/gtest.h>

#include <string>

#include "core/reuse.hpp"

namespace {

// A given-back object comes out again with what it held; no more than `keep`
// objects are kept, and objects out at once are distinct.
TEST(Reuse, GivesBackKeptObjectsUpToTheBound) {
  core::Reuse<std::string> kept(1);
  const std::string* first = nullptr;
  {
    auto a = kept.Take();
    auto b = kept.Take();
    EXPECT_NE(&*a, &*b);
    a->assign(1000, 'x');
    first = &*a;
    auto moved = std::move(a);  // the lease moves; the object goes back once
  }
  auto again = kept.Take();
  auto fresh = kept.Take();
  // One of the two was kept: the first given back (the moved lease died first).
  EXPECT_EQ(&*again, first);
  EXPECT_EQ(*again, std::string(1000, 'x'));
  EXPECT_TRUE(fresh->empty());
}

}  // namespace
