// Hands a CC map from the thread that edits it to a thread that reads it,
// without locks.
//
// One thread publishes (and collects); one other thread reads. Each publish
// makes a heap copy and swaps it in as the current map; the copy it replaces
// is retired with the reader epoch of that moment. A reader takes the map
// with current(), uses it, and then calls advanceReaderEpoch(); a retired
// copy is freed once the epoch has moved on by two since its retirement, so
// no pass of the reader can still hold it. Until the first publish the
// current map is the store's own inline map. With no reader the epoch never
// moves, and retired copies live until the store is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cc_map.h"

namespace norve {

class CcMapStore {
 public:
  CcMapStore() = default;
  explicit CcMapStore(const CcMap& initial) : inline_(initial) {}
  ~CcMapStore();

  CcMapStore(const CcMapStore&) = delete;
  CcMapStore& operator=(const CcMapStore&) = delete;

  // Writer. Makes `map` the current map and raises the changed flag. Answers
  // false, changing nothing, when the copy cannot be allocated.
  bool publish(const CcMap& map);

  // Writer. Frees the retired copies that no reader can hold any longer.
  void collect();

  // Reader. The current map; valid until the reader's next
  // advanceReaderEpoch().
  const CcMap* current() const { return current_.load(std::memory_order_acquire); }

  // Reader. Marks the end of one pass over the map taken with current().
  void advanceReaderEpoch() { epoch_.fetch_add(1, std::memory_order_release); }

  // Reader. Answers whether a publish happened since the last call, and
  // lowers the flag.
  bool takeChanged() { return changed_.exchange(0, std::memory_order_acq_rel) != 0; }

  uint64_t readerEpoch() const { return epoch_.load(std::memory_order_acquire); }

  // Writer. How many replaced copies are waiting to be freed.
  size_t retiredCount() const { return retired_.size(); }

 private:
  struct Retired {
    CcMap* map;
    uint64_t epoch;
  };

  CcMap inline_{};
  std::atomic<CcMap*> current_{&inline_};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint8_t> changed_{0};
  std::vector<Retired> retired_;
};

}  // namespace norve
