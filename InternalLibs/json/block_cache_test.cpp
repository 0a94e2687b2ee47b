#include "json/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace json::detail {
namespace {

TEST(BlockCache, FreedBlocksAreReusedBySize) {
  void* a = cached_allocate(40);
  std::memset(a, 0xAB, 40);
  cached_deallocate(a, 40);
  // Same size class (rounded up to 16 bytes): the block comes back.
  void* b = cached_allocate(48);
  EXPECT_EQ(a, b);
  void* c = cached_allocate(48);
  EXPECT_NE(b, c);
  cached_deallocate(b, 48);
  cached_deallocate(c, 48);
}

TEST(BlockCache, LargeBlocksAndManyBlocksGoThroughTheGeneralAllocator) {
  void* big = cached_allocate(kMaxCachedBlock + 1);
  std::memset(big, 1, kMaxCachedBlock + 1);
  cached_deallocate(big, kMaxCachedBlock + 1);
  std::vector<void*> many;
  for (int i = 0; i < 2000; ++i) many.push_back(cached_allocate(24));
  for (void* p : many) cached_deallocate(p, 24);
}

TEST(BlockCache, ALargeBlockIsKeptForTheNextOfItsSizeOnly) {
  const std::size_t size = 9000;
  void* first = cached_allocate(size);
  cached_deallocate(first, size);
  void* other = cached_allocate(size + 16);  // another size: not the kept block
  EXPECT_NE(other, first);
  void* again = cached_allocate(size);
  EXPECT_EQ(again, first);
  void* fresh = cached_allocate(size);  // the spare is taken: a new block
  EXPECT_NE(fresh, first);
  // One spare per thread: the later free replaces the earlier one.
  cached_deallocate(again, size);
  cached_deallocate(other, size + 16);
  void* reused = cached_allocate(size + 16);
  EXPECT_EQ(reused, other);
  cached_deallocate(reused, size + 16);
  cached_deallocate(fresh, size);
}

TEST(BlockCache, BlocksMayBeFreedOnAnotherThread) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(cached_allocate(64));
  std::thread([&] {
    for (void* p : blocks) cached_deallocate(p, 64);
    void* p = cached_allocate(64);  // this thread's own lists
    cached_deallocate(p, 64);
  }).join();
  cached_deallocate(nullptr, 64);
}

struct cached_thing : cached_new {
  int x[5] = {};
};

TEST(BlockCache, ClassesAndSharedStates) {
  auto t = std::make_unique<cached_thing>();
  t->x[4] = 7;
  EXPECT_EQ(t->x[4], 7);
  auto s = std::allocate_shared<int>(cached_allocator<int>(), 42);
  EXPECT_EQ(*s, 42);
}

}  // namespace
}  // namespace json::detail
