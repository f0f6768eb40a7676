/*
 * Checks by counting that permission questions do not touch the heap. The replaced global
 * operators go through allocate, which counts while a flag is set, and allocations_in sets that
 * flag around one callable. The test builds its states from snapshots and events outside the
 * counted part, then asks about every member, channel, conversation and category inside it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "random_events.hpp"
#include "korvane/core/community.hpp"

// Counts every allocation made while `counting` is set; this binary replaces the global
// allocation functions for that.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure, so one byte is requested instead.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // The nothrow form reports failure as null, so the exception from allocate must end here.
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvane::core {
namespace {

// Allocations made by f.
template <class F>
long allocations_in(F f) {
  // The count restarts with each call, so calls must not be nested: an inner one would clear the
  // outer count and switch counting off.
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations.load();
}

TEST(PermissionEvaluation, AllocatesNothing) {
  testing::EventSource source(7, testing::IdSpace{});
  for (int round = 0; round < 20; ++round) {
    Community c = Community::from_snapshot(source.snapshot());
    for (int i = 0; i < 50; ++i) c.apply(source.any());
    // The pointer is volatile because a compiler may otherwise remove a matching new and delete.
    // Without this control, a counter that never counts would pass the check below.
    ASSERT_GT(allocations_in([] {
      int* volatile p = new int(1);
      delete p;
    }),
              0);  // the counter sees allocations
    // Uses the results, so the calls can't be dropped as having no effect.
    std::uint64_t sink = 0;
    long n = allocations_in([&] {
      for (const auto& [user, m] : c.members) {
        sink += c.permissions(user).bits();
        sink += c.rank(user).value_or(0);
        for (const auto& [id, ch] : c.channels) sink += c.channel_permissions(user, id).bits();
        for (const auto& [id, conv] : c.conversations) sink += c.channel_permissions(user, id).bits();
        // A probe channel without overrides of its own shows the rights that come from the
        // category alone.
        for (const auto& [id, k] : c.categories)
          sink += c.effective_permissions(m.member, Channel{kCategoryProbe, id, {}}).bits();
        for (const auto& [target, t] : c.members)
          for (auto bits : {Permissions::KICK_MEMBERS, Permissions::BAN_MEMBERS, Permissions::MUTE_MEMBERS,
                            Permissions::MOVE_MEMBERS})
            sink += c.check_moderation(user, target, Permissions::from_bits_truncate(bits)).has_value();
      }
      // A listing that finds nothing allocates nothing either.
      sink += c.channels_in(CategoryId{987654321}).size();
    });
    EXPECT_EQ(n, 0) << sink;
  }
}

}  // namespace
}  // namespace korvane::core
