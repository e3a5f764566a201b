// A bounded, lock-free queue of message pointers with many producers and
// many consumers. It carries the engine's callbacks to the Java binding's
// callback threads: producers are arbitrary SDK threads that must never wait
// on a lock or on a consumer; consumers sleep while the queue is empty.
//
// The queue is a ring of slots. Each slot holds a sequence number that says
// which lap of the ring it is ready for: a push claims the next push ticket
// only when that ticket's slot is free, and a pop claims the next pop ticket
// only when that ticket's slot holds its message. So a full queue refuses a
// push without using up a ticket, a consumer that gives up waiting leaves
// nothing behind, and pushes and pops always pair up in ticket order. The
// sequence number is also the slot's futex word: a consumer sleeps on the
// slot it waits for, and the producer that fills the slot wakes it (only
// when someone sleeps there, so a push makes no system call otherwise).
//
// Ownership: the queue never owns what the pointers reach. A message belongs
// to its producer until Push answers true, then to the consumer that pops
// it. When Push answers false the producer still owns the message (and
// normally frees it). Messages still queued when the queue is destroyed are
// not freed; Drain them first.
//
// Order: messages leave in the order in which their pushes claimed their
// tickets, so the messages of any one producer leave in the order it pushed
// them, and each consumer sees them in that order.
//
// Thread-safety: Push, Pop, TryPop, WaitReady, Drain and Count may be called from any number of
// threads at once. Construction and destruction need outside
// synchronisation, as for any object.
#ifndef ORV_JNI_RING_QUEUE_H_
#define ORV_JNI_RING_QUEUE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

// The futex word of a slot is its sequence number, read by the kernel as a
// plain 32-bit integer.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word must be a plain 32-bit word");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex word must be lock-free");

// One slot of the ring. Slots sit on cache lines of their own, so that a
// producer filling one slot and a consumer emptying its neighbour do not
// fight over one line.
struct alignas(64) RingSlot {
  // Lap marker and futex word. For the slot of ticket t (lower 32 bits):
  // t: free for the push of ticket t; t + 1: holds the message of ticket t;
  // t + capacity: emptied, free for the push of ticket t + capacity.
  std::atomic<uint32_t> sequence{0};
  // Consumers sleeping, or about to sleep, on `sequence`.
  std::atomic<int32_t> waiters{0};
  // The message; published by the release store of `sequence`.
  void* message = nullptr;
};

class RingQueue {
 public:
  // The largest capacity; larger requests are cut to it.
  static constexpr uint32_t kMaxCapacity = 1u << 20;
  // The smallest: with one slot, "holds the message of ticket t" and "free
  // for ticket t + 1" would be the same sequence number.
  static constexpr uint32_t kMinCapacity = 2;

  // The capacity a queue built with `capacity` has: the next power of two
  // (100 -> 128, 3000 -> 4096; 0 and 1 -> 2), at most kMaxCapacity.
  static uint32_t RoundCapacity(uint32_t capacity);

  // A queue of RoundCapacity(capacity) slots. `storage`, when given, must
  // hold that many slots and outlive the queue; otherwise the queue
  // allocates its slots (and, with no memory left, runs with kMinCapacity).
  // `first_ticket` is where the ticket counters start (tests use it to run
  // across the wrap of the 32-bit sequence numbers).
  explicit RingQueue(uint32_t capacity, RingSlot* storage = nullptr, uint64_t first_ticket = 0);
  ~RingQueue();
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  // Queues `message` and returns true, or returns false at once when the
  // queue is full (the message is not queued and still belongs to the
  // caller). Never waits.
  bool Push(void* message);

  // Takes the oldest message: 0 with the message in `*out`. Waits until one
  // comes.
  int Pop(void** out);
  // The same, waiting at most `limit` (0 or below: not at all; limits beyond
  // a year count as a year); -1 with null in `*out` when none came in time.
  int Pop(void** out, std::chrono::nanoseconds limit);
  // Takes the oldest message if it is there: true with it in `*out`, else
  // false with null in `*out`. Never waits and never reads the clock.
  bool TryPop(void** out);
  // Waits until the oldest message is there, without taking it: a TryPop
  // made then gets it, unless another consumer took it first. Waits until
  // one comes, as Pop does.
  void WaitReady();

  // Pops, without waiting, every message that is ready and hands each to
  // `discard` (a callable taking void*), oldest first. Returns how many.
  template <typename Discard>
  size_t Drain(Discard&& discard) {
    size_t drained = 0;
    void* message = nullptr;
    while (TryPop(&message)) {
      std::forward<Discard>(discard)(message);
      ++drained;
    }
    return drained;
  }

  // Messages pushed and not yet popped (pushes and pops running at this very
  // moment may or may not be counted).
  size_t Count() const;

  uint32_t capacity() const { return capacity_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Takes the message of `*ticket` (the pop ticket as last read) if it is
  // there: true with it in `*out`. False when that ticket's slot is still
  // empty, with its sequence in `*seen`; `*ticket` is then the ticket
  // waited for.
  bool Claim(uint64_t* ticket, void** out, uint32_t* seen);
  // Pops, sleeping until `deadline` (null: no limit).
  int PopUntil(void** out, const Clock::time_point* deadline);
  // Sleeps on `slot` while its sequence still reads `seen`; false when the
  // deadline has passed.
  static bool WaitForChange(RingSlot& slot, uint32_t seen, const Clock::time_point* deadline);

  static constexpr size_t kCacheLine = 64;

  // Each counter on a line of its own: producers draw from one, consumers
  // from the other.
  alignas(kCacheLine) std::atomic<uint64_t> push_ticket_;
  alignas(kCacheLine) std::atomic<uint64_t> pop_ticket_;
  alignas(kCacheLine) uint32_t capacity_;
  uint64_t mask_;
  RingSlot* slots_;
  RingSlot* own_slots_;  // slots_ when the queue allocated them, else null
  RingSlot fallback_slots_[kMinCapacity];
};

#endif  // ORV_JNI_RING_QUEUE_H_
