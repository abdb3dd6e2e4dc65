// Shared vectors: copies share one buffer, and an edit never shows through another copy.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/shared_vector.hpp"

namespace quillmox::base {
namespace {

using Strings = SharedVector<std::string>;

TEST(SharedVectorTest, CopiesShareAndEditsStayLocal) {
  const Strings empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, Strings{});
  EXPECT_EQ(empty, std::vector<std::string>{});

  Strings a{"x", "y"};
  Strings b = a;
  EXPECT_TRUE(b.shares_with(a));
  EXPECT_EQ(&a[0], &b[0]);

  b.edit().push_back("z");
  EXPECT_FALSE(b.shares_with(a));
  EXPECT_EQ(a, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(b, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_NE(a, b);

  // The only holder edits in place.
  const std::string* first = &b[0];
  b.edit()[0] = "w";
  EXPECT_EQ(&b[0], first);
  EXPECT_EQ(b.front(), "w");
  EXPECT_EQ(b.back(), "z");

  Strings c = std::vector<std::string>{"x", "y"};
  EXPECT_FALSE(c.shares_with(a));
  EXPECT_EQ(c, a);  // equal by content
  std::span<const std::string> view = c;
  EXPECT_EQ(view.size(), 2u);
}

TEST(SharedVectorTest, CopiesDroppedInOtherThreads) {
  Strings kept{"a", "b", "c"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = kept]() mutable {
      std::size_t n = 0;
      for (const auto& s : copy) n += s.size();
      EXPECT_EQ(n, 3u);
      copy.edit().push_back("d");  // unshares: the kept buffer is untouched
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b", "c"}));
  kept.edit().push_back("e");
  EXPECT_EQ(kept.size(), 4u);
}

}  // namespace
}  // namespace quillmox::base
