#include "cc_map_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using norve::CcMap;
using norve::CcMapStore;

// A map whose every field says which publish made it, so that a reader can
// tell a whole map from a torn or freed one.
CcMap stamped(uint32_t n) {
  CcMap m;
  m.count = 1 + n % norve::kCcMapCapacity;
  for (uint32_t i = 0; i < m.count; ++i) {
    m.bindings[i].paramIndex = n % 9;
    m.bindings[i].cc = static_cast<uint8_t>(n % 128);
    m.bindings[i].min = static_cast<double>(n);
  }
  return m;
}

bool isStamp(const CcMap& m, uint32_t n) {
  if (m.count != 1 + n % norve::kCcMapCapacity) return false;
  for (uint32_t i = 0; i < m.count; ++i) {
    const auto& b = m.bindings[i];
    if (b.paramIndex != n % 9 || b.cc != n % 128 || b.min != static_cast<double>(n)) return false;
  }
  return true;
}

TEST(CcMapStore, StartsOnItsInlineMapAndPublishesCopies) {
  CcMapStore store(stamped(5));
  const CcMap* initial = store.current();
  EXPECT_TRUE(isStamp(*initial, 5));
  EXPECT_FALSE(store.takeChanged());

  CcMap m = stamped(6);
  ASSERT_TRUE(store.publish(m));
  m.count = 0;  // the store holds its own copy
  EXPECT_NE(store.current(), initial);
  EXPECT_TRUE(isStamp(*store.current(), 6));
  EXPECT_TRUE(isStamp(*initial, 5));
  EXPECT_EQ(store.retiredCount(), 0u);  // the inline map is never retired
  EXPECT_TRUE(store.takeChanged());
  EXPECT_FALSE(store.takeChanged());

  CcMapStore empty;
  EXPECT_EQ(empty.current()->count, 0u);
}

TEST(CcMapStore, RetiredCopiesWaitTwoReaderEpochs) {
  CcMapStore store;
  ASSERT_TRUE(store.publish(stamped(1)));
  ASSERT_TRUE(store.publish(stamped(2)));  // retires 1 at epoch 0
  ASSERT_TRUE(store.publish(stamped(3)));  // retires 2 at epoch 0
  EXPECT_EQ(store.retiredCount(), 2u);     // no reader: nothing freed
  store.collect();
  EXPECT_EQ(store.retiredCount(), 2u);

  store.advanceReaderEpoch();
  ASSERT_TRUE(store.publish(stamped(4)));  // retires 3 at epoch 1
  EXPECT_EQ(store.retiredCount(), 3u);

  store.advanceReaderEpoch();  // epoch 2: those of epoch 0 may go
  store.collect();
  EXPECT_EQ(store.retiredCount(), 1u);

  store.advanceReaderEpoch();  // epoch 3: that of epoch 1 goes on publish
  ASSERT_TRUE(store.publish(stamped(5)));  // retires 4 at epoch 3
  EXPECT_EQ(store.retiredCount(), 1u);
  EXPECT_TRUE(isStamp(*store.current(), 5));
  // What is left is freed by the destructor (the leak checker watches).
}

// One thread publishes and collects while another reads whole maps and
// advances the epoch after each pass: the reader must never see a torn map
// or one already freed, and must see publishes in order.
TEST(Threads, CcMapStoreHandsMapsToAReader) {
  constexpr uint32_t kPublishes = 5000;
  CcMapStore store(stamped(0));
  std::atomic<bool> done{false};
  std::atomic<uint32_t> bad{0};

  std::thread reader([&] {
    uint32_t last = 0;
    for (;;) {
      const bool finished = done.load(std::memory_order_acquire);
      const CcMap* m = store.current();
      const uint32_t n = static_cast<uint32_t>(m->bindings[0].min);
      if (!isStamp(*m, n) || n < last) bad.fetch_add(1, std::memory_order_relaxed);
      last = n;
      store.takeChanged();
      store.advanceReaderEpoch();
      if (finished) break;
    }
    if (last != kPublishes) bad.fetch_add(1, std::memory_order_relaxed);
  });

  for (uint32_t n = 1; n <= kPublishes; ++n) {
    ASSERT_TRUE(store.publish(stamped(n)));
    if (n % 7 == 0) store.collect();
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(bad.load(), 0u);
  store.collect();
  EXPECT_LE(store.retiredCount(), 2u);
}

}  // namespace
