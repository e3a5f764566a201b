#include "jni/ring_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include "core/log.h"

namespace {

constexpr const char* kTag = "RingQueue";
constexpr int kWakeEveryone = INT_MAX;
constexpr long kNanosPerSecond = 1000000000L;
// Longer limits are cut to this (a year), so that the deadline fits the clock.
constexpr std::chrono::nanoseconds kLongestLimit = std::chrono::hours(24 * 365);

uint32_t* FutexWord(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

// Sleeps while *word reads `expected`, at most `timeout` (null: no limit).
// Returns after a wake, a time-out, an interruption, or at once when the word
// no longer reads `expected`; the caller looks at the word again.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* timeout) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, kWakeEveryone, nullptr, nullptr, 0);
}

// Signed distance between a slot's sequence and the sequence a ticket expects;
// exact across the wrap of the 32-bit sequence numbers, as the two are never
// more than one lap apart.
int32_t Distance(uint32_t sequence, uint64_t expected) {
  return static_cast<int32_t>(sequence - static_cast<uint32_t>(expected));
}

}  // namespace

uint32_t RingQueue::RoundCapacity(uint32_t capacity) {
  if (capacity >= kMaxCapacity) return kMaxCapacity;
  uint32_t rounded = kMinCapacity;
  while (rounded < capacity) rounded <<= 1;
  return rounded;
}

RingQueue::RingQueue(uint32_t capacity, RingSlot* storage, uint64_t first_ticket)
    : push_ticket_(first_ticket),
      pop_ticket_(first_ticket),
      capacity_(RoundCapacity(capacity)),
      slots_(storage),
      own_slots_(nullptr) {
  if (slots_ == nullptr) {
    own_slots_ = new (std::nothrow) RingSlot[capacity_];
    slots_ = own_slots_;
    if (slots_ == nullptr) {
      LogE(kTag, "no memory for %u slots, running with %u", capacity_, kMinCapacity);
      capacity_ = kMinCapacity;
      slots_ = fallback_slots_;
    }
  }
  mask_ = capacity_ - 1;
  // Slot of ticket t starts free for ticket t.
  for (uint64_t i = 0; i < capacity_; ++i) {
    const uint64_t ticket = first_ticket + i;
    RingSlot& slot = slots_[ticket & mask_];
    slot.sequence.store(static_cast<uint32_t>(ticket), std::memory_order_relaxed);
    slot.waiters.store(0, std::memory_order_relaxed);
    slot.message = nullptr;
  }
}

RingQueue::~RingQueue() { delete[] own_slots_; }

bool RingQueue::Push(void* message) {
  uint64_t ticket = push_ticket_.load(std::memory_order_relaxed);
  RingSlot* slot = nullptr;
  for (;;) {
    slot = &slots_[ticket & mask_];
    const int32_t distance = Distance(slot->sequence.load(std::memory_order_acquire), ticket);
    if (distance == 0) {
      // Free for this ticket: claim it (on failure `ticket` holds the newer value).
      if (push_ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) break;
    } else if (distance < 0) {
      // The slot still holds the message of the previous lap (or its consumer
      // is taking it right now): the queue is full. No ticket was used up.
      return false;
    } else {
      ticket = push_ticket_.load(std::memory_order_relaxed);  // another producer got it first
    }
  }
  slot->message = message;
  // Publishing and then looking for sleepers must not be reordered with a
  // consumer's "announce, then look at the word" (both sequentially
  // consistent): either the consumer sees the message or the producer sees
  // the consumer and wakes it.
  slot->sequence.store(static_cast<uint32_t>(ticket + 1), std::memory_order_seq_cst);
  if (slot->waiters.load(std::memory_order_seq_cst) > 0) FutexWakeAll(&slot->sequence);
  return true;
}

int RingQueue::Pop(void** out) { return PopUntil(out, nullptr); }

int RingQueue::Pop(void** out, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return TryPop(out) ? 0 : -1;
  if (limit > kLongestLimit) limit = kLongestLimit;  // keeps the deadline from overflowing
  const Clock::time_point deadline = Clock::now() + limit;
  return PopUntil(out, &deadline);
}

bool RingQueue::Claim(uint64_t* ticket, void** out, uint32_t* seen) {
  for (;;) {
    RingSlot& slot = slots_[*ticket & mask_];
    const uint32_t sequence = slot.sequence.load(std::memory_order_acquire);
    const int32_t distance = Distance(sequence, *ticket + 1);
    if (distance == 0) {
      // The message of this ticket is there: claim it (on failure `*ticket`
      // holds the newer value).
      if (pop_ticket_.compare_exchange_weak(*ticket, *ticket + 1, std::memory_order_relaxed)) {
        *out = slot.message;
        slot.message = nullptr;
        // Free the slot for the push one lap ahead.
        slot.sequence.store(static_cast<uint32_t>(*ticket + capacity_), std::memory_order_release);
        return true;
      }
    } else if (distance < 0) {
      // Nothing for this ticket yet. No ticket is claimed, so whoever gives
      // up here leaves nothing behind.
      *seen = sequence;
      return false;
    } else {
      *ticket = pop_ticket_.load(std::memory_order_relaxed);  // another consumer took it
    }
  }
}

bool RingQueue::TryPop(void** out) {
  uint64_t ticket = pop_ticket_.load(std::memory_order_relaxed);
  uint32_t seen = 0;
  if (Claim(&ticket, out, &seen)) return true;
  *out = nullptr;
  return false;
}

int RingQueue::PopUntil(void** out, const Clock::time_point* deadline) {
  uint64_t ticket = pop_ticket_.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t seen = 0;
    if (Claim(&ticket, out, &seen)) return 0;
    // Sleep on the empty slot until the producer of its ticket fills it.
    if (!WaitForChange(slots_[ticket & mask_], seen, deadline)) {
      *out = nullptr;
      return -1;
    }
    ticket = pop_ticket_.load(std::memory_order_relaxed);
  }
}

void RingQueue::WaitReady() {
  for (;;) {
    const uint64_t ticket = pop_ticket_.load(std::memory_order_relaxed);
    RingSlot& slot = slots_[ticket & mask_];
    const uint32_t sequence = slot.sequence.load(std::memory_order_acquire);
    const int32_t distance = Distance(sequence, ticket + 1);
    if (distance == 0) return;  // the message of the oldest ticket is there
    // Nothing for that ticket yet: sleep on its slot as a pop does. Else
    // another consumer took it: look at the next one.
    if (distance < 0) WaitForChange(slot, sequence, nullptr);
  }
}

bool RingQueue::WaitForChange(RingSlot& slot, uint32_t seen, const Clock::time_point* deadline) {
  struct timespec remaining_spec;
  const struct timespec* timeout = nullptr;
  if (deadline != nullptr) {
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
    if (remaining <= 0) return false;
    remaining_spec.tv_sec = static_cast<time_t>(remaining / kNanosPerSecond);
    remaining_spec.tv_nsec = static_cast<long>(remaining % kNanosPerSecond);
    timeout = &remaining_spec;
  }
  slot.waiters.fetch_add(1, std::memory_order_seq_cst);
  // Look again after announcing: a producer that published before it saw no
  // sleeper and woke nobody. The kernel checks the word once more before
  // sleeping, so a push between this check and the sleep is not missed.
  if (slot.sequence.load(std::memory_order_seq_cst) == seen) FutexWait(&slot.sequence, seen, timeout);
  slot.waiters.fetch_sub(1, std::memory_order_seq_cst);
  // Woken, timed out or interrupted: the caller looks at the slot again and
  // comes back here (with the time left) when it is still empty.
  return true;
}

size_t RingQueue::Count() const {
  // Pops never pass pushes; reading the pop side first keeps the difference
  // from going below zero.
  const uint64_t popped = pop_ticket_.load(std::memory_order_seq_cst);
  const uint64_t pushed = push_ticket_.load(std::memory_order_seq_cst);
  return static_cast<size_t>(pushed - popped);
}
