/*
 * Checks that UniqueFd closes its descriptor exactly once across moves, move-assignment and vector
 * growth, and that release hands it back open; a pipe's two ends serve as real descriptors.
 */
#include "support/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

bool is_open(int fd) {
  // F_GETFD fails with -1 on a number that is not open, so this tells open from closed without
  // reading or writing.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesExactlyOnceWhateverPathItsDescriptorTakes) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int read_end = ends[0];
  const int write_end = ends[1];
  {
    support::UniqueFd first(read_end);
    support::UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), read_end);

    support::UniqueFd assigned(write_end);
    assigned = std::move(moved);  // closes the write end, takes the read end
    EXPECT_FALSE(is_open(write_end));
    EXPECT_EQ(assigned.get(), read_end);

    std::vector<support::UniqueFd> held;
    held.push_back(std::move(assigned));
    held.reserve(16);  // a reallocation moves, never closes
    EXPECT_TRUE(is_open(read_end));
  }
  // The vector's element was the last owner; leaving the scope closes the read end.
  EXPECT_FALSE(is_open(read_end));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  int released = -1;
  {
    support::UniqueFd owner(ends[0]);
    released = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

}  // namespace
