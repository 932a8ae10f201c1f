/*
 * Exercises lazily created global objects: creation on first use, destruction in reverse order of
 * creation, and a single creation under racing threads. The objects record themselves in two
 * shared variables, a creation count and a string of destruction letters. A test therefore shuts
 * down whatever is still alive before it resets the variables it checks, since destructors run by
 * a later shutdown would otherwise add letters of their own.
 */
#include "support/LazyGlobal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace vexa;

namespace {

std::string destroyed; // order of destruction, one letter per object
std::atomic<int> creations{0};

template <char Letter> struct Tracked {
  Tracked() { ++creations; }
  ~Tracked() { destroyed += Letter; }
  int value = Letter;
};

LazyGlobal<Tracked<'a'>> first;
LazyGlobal<Tracked<'b'>> second;
LazyGlobal<Tracked<'c'>> third;

// A creator that itself uses another LazyGlobal (the creation lock is
// recursive).
struct Outer {
  Outer() : inner(first->value) {}
  ~Outer() { destroyed += 'o'; }
  int inner;
};
LazyGlobal<Outer> outer;

struct Slow {
  Slow() {
    ++creations;
    // Gives other threads a chance to arrive while the object is still under construction.
    std::this_thread::yield();
  }
  std::atomic<int> uses{0};
};
LazyGlobal<Slow> contended;

} // namespace

TEST(LazyGlobal, DestroyedNewestFirstAndCreatedAfresh) {
  shutdownLazyGlobals();
  destroyed.clear();
  creations = 0;
  EXPECT_FALSE(second.isConstructed());
  (void)second.get();
  (void)first.get();
  (void)third.get();
  (void)first.get(); // no second creation
  EXPECT_EQ(creations, 3);
  shutdownLazyGlobals();
  // Creation ran b, a, c and destruction is the reverse; the order of declaration plays no part.
  EXPECT_EQ(destroyed, "cab");
  EXPECT_FALSE(first.isConstructed());

  destroyed.clear();
  Tracked<'a'> *before = &first.get();
  EXPECT_EQ(creations, 4);
  EXPECT_EQ(before->value, 'a');
  shutdownLazyGlobals();
  EXPECT_EQ(destroyed, "a");
  shutdownLazyGlobals(); // nothing left: no effect
  EXPECT_EQ(destroyed, "a");
}

TEST(LazyGlobal, CreatorMayUseOtherLazyGlobals) {
  shutdownLazyGlobals();
  destroyed.clear();
  EXPECT_EQ(outer->inner, 'a');
  // The inner object finished first, so it is the older of the two.
  shutdownLazyGlobals();
  EXPECT_EQ(destroyed, "oa");
}

TEST(LazyGlobal, CreatedOnceUnderConcurrentFirstUse) {
  for (int round = 0; round < 20; ++round) {
    // Destroying the object gives each round a new first use and a use count starting at 0, so 8
    // threads leave exactly 8.
    shutdownLazyGlobals();
    creations = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<Slow *> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load())
          std::this_thread::yield();
        Slow &object = contended.get();
        object.uses.fetch_add(1);
        seen[i] = &object;
      });
    }
    go = true;
    for (auto &thread : threads)
      thread.join();
    ASSERT_EQ(creations, 1) << "round " << round;
    for (Slow *object : seen)
      EXPECT_EQ(object, seen[0]);
    EXPECT_EQ(contended->uses.load(), 8);
  }
  shutdownLazyGlobals();
}
