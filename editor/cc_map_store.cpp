#include "cc_map_store.h"

#include <new>

namespace norve {

CcMapStore::~CcMapStore() {
  for (const Retired& r : retired_) delete r.map;
  retired_.clear();
  CcMap* last = current_.load(std::memory_order_acquire);
  if (last != &inline_) delete last;
}

bool CcMapStore::publish(const CcMap& map) {
  CcMap* copy = new (std::nothrow) CcMap(map);
  if (copy == nullptr) return false;
  // Room for the copy this publish retires is made before the swap, so that
  // running out of memory leaves the store exactly as it was.
  try {
    retired_.reserve(retired_.size() + 1);
  } catch (const std::bad_alloc&) {
    delete copy;
    return false;
  }
  CcMap* previous = current_.exchange(copy, std::memory_order_acq_rel);
  if (previous != &inline_) {
    retired_.push_back(Retired{previous, epoch_.load(std::memory_order_acquire)});
  }
  collect();
  changed_.store(1, std::memory_order_release);
  return true;
}

void CcMapStore::collect() {
  const uint64_t now = epoch_.load(std::memory_order_acquire);
  size_t kept = 0;
  for (size_t i = 0; i < retired_.size(); ++i) {
    const Retired r = retired_[i];
    // Written as a difference so that an epoch near the top of its range
    // cannot wrap the comparison.
    if (now >= r.epoch && now - r.epoch >= 2) {
      delete r.map;
    } else {
      retired_[kept++] = r;
    }
  }
  retired_.resize(kept);
}

}  // namespace norve
