#include "requests.h"

namespace trovik {
namespace {

constexpr size_t kSlots = 1024;
constexpr uint32_t kWriting = 1;  // the low bit of a slot's sequence: a writer holds it

struct Slot {
  std::atomic<uint32_t> sequence{0};
  std::atomic<RequestKey> key{0};
  RequestInfo info;
};

constinit Slot g_slots[kSlots];

// Pointers and MPICH's small integers alike spread over the table: the top bits of a
// Fibonacci hash.
static_assert(kSlots == 1024);
Slot& slot_of(RequestKey key) { return g_slots[(key * 0x9E3779B97F4A7C15u) >> 54]; }

// Takes the slot for writing; false when another writer holds it (the request is then
// just not remembered, never waited for).
bool lock(Slot& slot, uint32_t& sequence) {
  sequence = slot.sequence.load(std::memory_order_relaxed);
  if (sequence & kWriting) return false;
  if (!slot.sequence.compare_exchange_strong(sequence, sequence | kWriting, std::memory_order_acquire)) return false;
  std::atomic_thread_fence(std::memory_order_release);
  return true;
}

void unlock(Slot& slot, uint32_t sequence) { slot.sequence.store(sequence + 2, std::memory_order_release); }

}  // namespace

void remember_request(RequestKey key, const RequestInfo& info) {
  if (key == 0) return;
  Slot& slot = slot_of(key);
  uint32_t sequence;
  if (!lock(slot, sequence)) return;
  slot.key.store(key, std::memory_order_relaxed);
  slot.info = info;
  unlock(slot, sequence);
}

bool recall_request(RequestKey key, RequestInfo& info) {
  if (key == 0) return false;
  Slot& slot = slot_of(key);
  const uint32_t before = slot.sequence.load(std::memory_order_acquire);
  if (before & kWriting) return false;
  if (slot.key.load(std::memory_order_relaxed) != key) return false;
  info = slot.info;
  std::atomic_thread_fence(std::memory_order_acquire);
  return slot.sequence.load(std::memory_order_relaxed) == before;
}

void forget_request(RequestKey key) {
  if (key == 0) return;
  Slot& slot = slot_of(key);
  if (slot.key.load(std::memory_order_relaxed) != key) return;
  uint32_t sequence;
  if (!lock(slot, sequence)) return;
  if (slot.key.load(std::memory_order_relaxed) == key && !slot.info.persistent) {
    slot.key.store(0, std::memory_order_relaxed);
  }
  unlock(slot, sequence);
}

}  // namespace trovik
