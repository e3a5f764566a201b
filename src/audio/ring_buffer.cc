/*
 * Moves 16-bit audio through a circular byte store: writes copy in at one position, reads and
 * discards advance another, and both wrap at the end of the storage. A fill count decides what
 * fits and what can be taken. Until Init succeeds the size is 0, so a write finds no room and a
 * read finds no data. Samples become little-endian bytes on the way in and samples again on the
 * way out.
 */
#include "audio/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/log.h"
#include "core/thread_safety.h"

namespace orv {

namespace {
constexpr char kTag[] = "RingBuffer";
}  // namespace

int RingBuffer::Init(int size) {
  LogI(kTag, "ringbuffer init with size %d", size);
  orv::MutexLock lock(mutex_);
  storage_.reset();
  // Cleared before the size check, so a failed Init leaves an empty ring of size 0 instead of the
  // old positions over freed storage.
  size_ = fill_ = read_ = write_ = 0;
  consumed_ = 0;
  if (size <= 0) return kRingBufferErrAlloc;
  const size_t total = static_cast<size_t>(size) + (guarding_ ? kGuardBytes : 0);
  storage_.reset(new (std::nothrow) uint8_t[total]);
  if (!storage_) return kRingBufferErrAlloc;
  std::memset(storage_.get(), 0, static_cast<size_t>(size));
  if (guarding_) {
    // The guard bytes lie just past the ring's own bytes: a size of 8 allocates 10, with the
    // guards at indices 8 and 9.
    storage_[size] = kGuardHead;
    storage_[size + 1] = kGuardTail;
  }
  size_ = size;
  return 0;
}

int RingBuffer::Write(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) {
    LogE(kTag, "illegal input !!!");
    return 0;
  }
  orv::MutexLock lock(mutex_);
  if (length > size_ - fill_) {
    LogW(kTag, "ringbuffer full, drop %d bytes (fill %d of %d)", length, fill_, size_);
    return 0;
  }
  // The copy is split at the end of the storage. With size 10, write_ 8 and length 5, two bytes go
  // to indices 8 and 9, three to 0 to 2, and write_ becomes 3.
  const int first = std::min(length, size_ - write_);
  std::memcpy(storage_.get() + write_, data, static_cast<size_t>(first));
  std::memcpy(storage_.get(), data + first, static_cast<size_t>(length - first));
  write_ = (write_ + length) % size_;
  fill_ += length;
  CheckGuardLocked();
  return length;
}

int RingBuffer::WriteShort(const int16_t* samples, int count) {
  if (samples == nullptr || count <= 0) {
    LogE(kTag, "illegal input !!!");
    return 0;
  }
  // More samples than the ring can hold are refused before their bytes are
  // counted in an int or copied.
  int size;
  {
    orv::MutexLock lock(mutex_);
    size = size_;
  }
  // The lock is released before this test because Write takes it again. Write checks the free room
  // itself, so a size read here that has since changed cannot cause an overrun.
  if (count > size / 2) {
    LogW(kTag, "ringbuffer full, drop %d samples (ring of %d bytes)", count, size);
    return 0;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * 2);
  for (int i = 0; i < count; ++i) {
    // The unsigned value makes the shift yield the plain high byte: -2 is 0xFFFE and is stored as
    // 0xFE, 0xFF.
    const uint16_t value = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(value & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
  }
  return Write(bytes.data(), count * 2) / 2;
}

// The caller has checked that length is positive and at most fill_, which also keeps size_ above 0
// for the modulo. A null `out` moves the read position without copying, which is how Discard uses
// it.
void RingBuffer::CopyOut(uint8_t* out, int length, bool* wrapped) {
  const int first = std::min(length, size_ - read_);
  if (out != nullptr) {
    std::memcpy(out, storage_.get() + read_, static_cast<size_t>(first));
    std::memcpy(out + first, storage_.get(), static_cast<size_t>(length - first));
  }
  *wrapped = first < length;
  read_ = (read_ + length) % size_;
  fill_ -= length;
}

int RingBuffer::ReadShort(int16_t* samples, int count) {
  if (samples == nullptr || count <= 0) {
    LogE(kTag, "illegal input !!!");
    return 0;
  }
  orv::MutexLock lock(mutex_);
  // Computed in 64 bits because doubling a large count could overflow an int. Once fill_ covers
  // the result, it fits an int again.
  const int64_t bytes = static_cast<int64_t>(count) * 2;
  if (fill_ < bytes) return 0;
  const int length = static_cast<int>(bytes);
  std::vector<uint8_t> raw(static_cast<size_t>(length));
  bool wrapped = false;
  CopyOut(raw.data(), length, &wrapped);
  if (wrapped) LogI(kTag, "ringbufferReadShort wrap around");
  for (int i = 0; i < count; ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
  }
  // Each call's bytes are divided on their own: 320 samples are 640 bytes and add 20 units.
  consumed_ += length / kConsumedUnitBytes;
  CheckGuardLocked();
  return count;
}

int RingBuffer::Discard(int length) {
  if (length <= 0) {
    LogE(kTag, "illegal input !!!");
    return 0;
  }
  orv::MutexLock lock(mutex_);
  if (fill_ < length) return 0;
  bool wrapped = false;
  CopyOut(nullptr, length, &wrapped);
  LogI(kTag, "discard len %d", length);
  consumed_ += length / kConsumedUnitBytes;
  DumpLocked();
  CheckGuardLocked();
  return length;
}

int RingBuffer::GetFilledSize() const {
  // The fill count, not the distance of the positions: a full ring has both
  // positions equal and must not look empty to the consumer.
  orv::MutexLock lock(mutex_);
  return fill_;
}

int RingBuffer::GetSize() const {
  orv::MutexLock lock(mutex_);
  return size_;
}

int64_t RingBuffer::GetReadPosition() const {
  orv::MutexLock lock(mutex_);
  return consumed_;
}

// Keeps the storage, its size and the guard bytes; the time stamp starts again from 0.
void RingBuffer::Reset() {
  orv::MutexLock lock(mutex_);
  fill_ = read_ = write_ = 0;
  consumed_ = 0;
  if (storage_) std::memset(storage_.get(), 0, static_cast<size_t>(size_));
}

void RingBuffer::SetDump(bool on) {
  orv::MutexLock lock(mutex_);
  dump_ = on;
}

void RingBuffer::CheckGuardLocked() const {
  if (!guarding_ || !storage_) return;
  if (storage_[size_] != kGuardHead || storage_[size_ + 1] != kGuardTail) LogE(kTag, "mem pollution happened");
}

void RingBuffer::DumpLocked() const {
  if (!dump_) return;
  // Adding size_ corrects the negative remainder when write_ has wrapped: write_ 2, read_ 8 and
  // size 10 give -6, then 4.
  const int distance = size_ == 0 ? 0 : ((write_ - read_) % size_ + size_) % size_;
  LogI(kTag, "dump status >>>>");
  LogI(kTag, "start %ld", 0L);
  LogI(kTag, "write %ld", static_cast<long>(write_));
  LogI(kTag, "fill %d", fill_);
  LogI(kTag, "count filled %d", distance);
  // Equal positions are either empty or full; only other distances can
  // disagree with the fill count.
  if (distance != fill_ % (size_ == 0 ? 1 : size_)) LogE(kTag, "fill error happend");
  LogI(kTag, "read %ld", static_cast<long>(read_));
  LogI(kTag, "end %ld", static_cast<long>(size_));
  LogI(kTag, "dump status <<<<");
}

}  // namespace orv
