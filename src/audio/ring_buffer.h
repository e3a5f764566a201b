// A fixed byte ring for one stream of 16-bit little-endian audio.
//
// The speech engine keeps one ring for the microphone and one for the
// reference (loudspeaker) stream. Besides its read and write positions the
// ring counts consumed data in 32-byte units (one millisecond of 16 kHz,
// 16-bit mono audio); that counter is the stream's time stamp when the two
// streams are aligned. Two guard bytes behind the storage catch writes past
// its end.
//
// Thread-safety: every operation takes the ring's own mutex, so one producer
// and one consumer may use a ring from different threads. Callers that need
// several operations on two rings to be consistent hold a lock of their own
// across them.
#ifndef ORV_AUDIO_RING_BUFFER_H_
#define ORV_AUDIO_RING_BUFFER_H_

#include <cstdint>
#include <memory>

#include "core/orv_codes.h"
#include "core/thread_safety.h"

namespace orv {

class RingBuffer {
 public:
  // Bytes per unit of the consumed counter.
  static constexpr int kConsumedUnitBytes = 32;

  RingBuffer() = default;
  ~RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Replaces the storage by `size` zeroed bytes and empties the ring.
  // 0, or kRingBufferErrAlloc (nothing allocated) for a size of 0 or less or
  // a failed allocation.
  int Init(int size);

  // Appends `length` bytes at the write position. All or nothing: answers
  // `length`, or 0 (and logs) when the ring has less room than that.
  int Write(const uint8_t* data, int length);
  // Appends `count` samples as little-endian bytes; answers the samples
  // written (count or 0).
  int WriteShort(const int16_t* samples, int count);

  // Takes `count` little-endian 16-bit samples from the read position.
  // Answers count, or 0 (nothing consumed) when fewer bytes are filled.
  int ReadShort(int16_t* samples, int count);

  // Drops `length` bytes from the read position. Answers length, or 0
  // (nothing dropped) when fewer bytes are filled.
  int Discard(int length);

  // Bytes written and not yet consumed; a full ring answers its size.
  int GetFilledSize() const;
  int GetSize() const;

  // The consumed counter: over every read and discard, bytes / 32.
  int64_t GetReadPosition() const;

  // Empties the ring and zeroes the storage.
  void Reset();

  // Switches the status dump after each discard (off from construction).
  void SetDump(bool on);

 private:
  static constexpr uint8_t kGuardHead = 'a';
  static constexpr uint8_t kGuardTail = 'b';
  static constexpr int kGuardBytes = 2;

  void CopyOut(uint8_t* out, int length, bool* wrapped) REQUIRES(mutex_);
  void CheckGuardLocked() const REQUIRES(mutex_);
  void DumpLocked() const REQUIRES(mutex_);

  mutable orv::Mutex mutex_;
  std::unique_ptr<uint8_t[]> storage_ GUARDED_BY(mutex_);
  int size_ GUARDED_BY(mutex_) = 0;
  int fill_ GUARDED_BY(mutex_) = 0;
  int read_ GUARDED_BY(mutex_) = 0;   // index of the next byte to consume
  int write_ GUARDED_BY(mutex_) = 0;  // index of the next byte to write
  int64_t consumed_ GUARDED_BY(mutex_) = 0;
  bool guarding_ GUARDED_BY(mutex_) = true;
  bool dump_ GUARDED_BY(mutex_) = false;
};

}  // namespace orv

#endif  // ORV_AUDIO_RING_BUFFER_H_
