// Chunk queues between the recognizer's stages: a list of owned chunks of
// elements (16-bit samples or bytes) in arrival order.
//
// A consuming read that ends inside a chunk trims the consumed elements off
// that chunk, so the next read from the front starts with the first element
// not yet delivered and `Size` counts only what is left. The trim only moves
// the chunk's start, and the queue keeps a running count of its elements: a
// read costs the same with one second of audio queued or four minutes, in
// small chunks or in one.
//
// Thread-safety: every operation takes the queue's mutex for its whole length;
// the queue may be shared by one writer thread and one reader thread.
#ifndef ORV_PEMB_DATA_QUEUE_H_
#define ORV_PEMB_DATA_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/thread_safety.h"

namespace pemb {

class DataItf {
 public:
  DataItf() = default;
  virtual ~DataItf() = default;
  DataItf(const DataItf&) = delete;
  DataItf& operator=(const DataItf&) = delete;

  virtual void Clear() = 0;
  virtual int32_t ChunkCount() = 0;
  virtual int32_t Size() = 0;
  virtual int32_t ElemSize() const = 0;
};

template <typename T>
class DataBase : public DataItf {
 public:
  DataBase() = default;
  ~DataBase() override = default;

  void Clear() override {
    orv::MutexLock lock(mutex_);
    chunks_.clear();
    size_ = 0;
  }

  int32_t ChunkCount() override {
    orv::MutexLock lock(mutex_);
    return static_cast<int32_t>(chunks_.size());
  }

  int32_t Size() override {
    orv::MutexLock lock(mutex_);
    return static_cast<int32_t>(size_);
  }

  int32_t ElemSize() const override { return static_cast<int32_t>(sizeof(T)); }

  // Copies `count` elements into a new chunk at the end; -1 for a null
  // source or a count of 0 or less.
  int32_t Push(const T* source, int32_t count) {
    if (source == nullptr || count <= 0) return -1;
    Chunk chunk;
    chunk.elements.assign(source, source + count);
    orv::MutexLock lock(mutex_);
    chunks_.push_back(std::move(chunk));
    size_ += count;
    return 0;
  }

  // Copies up to `count` elements from chunk `*chunk`, element `*offset` on.
  // With `consume`, fully read chunks are removed (the index then names the
  // chunk after them) and a partly read chunk loses what was read.
  int32_t Read(T* destination, int32_t count, int32_t* chunk, int32_t* offset, bool consume) {
    orv::MutexLock lock(mutex_);
    return ReadLocked(destination, count, chunk, offset, consume);
  }

  // Copies exactly `count` elements or nothing (queue and position unchanged).
  int32_t ReadExact(T* destination, int32_t count, int32_t* chunk, int32_t* offset, bool consume) {
    orv::MutexLock lock(mutex_);
    if (destination == nullptr || count <= 0 || chunk == nullptr || offset == nullptr || *chunk < 0) return 0;
    if (AvailableLocked(*chunk, *offset) < count) return 0;
    ReadLocked(destination, count, chunk, offset, consume);
    return count;
  }

 private:
  // An owned array whose elements before `start` were consumed already.
  struct Chunk {
    std::vector<T> elements;
    size_t start = 0;
    int32_t Left() const { return static_cast<int32_t>(elements.size() - start); }
  };

  // The elements from chunk `chunk`, element `offset` on (the queue's count
  // less the chunks before it: only a read from a later chunk walks any).
  int64_t AvailableLocked(int32_t chunk, int32_t offset) const REQUIRES(mutex_) {
    if (static_cast<size_t>(chunk) >= chunks_.size()) return 0;
    int64_t total = size_;
    for (size_t i = 0; i < static_cast<size_t>(chunk); ++i) total -= chunks_[i].Left();
    return total - offset;
  }

  int32_t ReadLocked(T* destination, int32_t count, int32_t* chunk, int32_t* offset, bool consume)
      REQUIRES(mutex_) {
    if (destination == nullptr || count <= 0 || chunk == nullptr || offset == nullptr || *chunk < 0) return 0;
    int32_t copied = 0;
    while (copied < count && static_cast<size_t>(*chunk) < chunks_.size()) {
      Chunk& current = chunks_[static_cast<size_t>(*chunk)];
      const int32_t start = std::clamp<int32_t>(*offset, 0, current.Left());
      const int32_t rest = current.Left() - start;
      const int32_t needed = count - copied;
      const auto from = current.elements.begin() + static_cast<std::ptrdiff_t>(current.start) + start;
      if (rest > needed) {
        std::copy(from, from + needed, destination + copied);
        copied += needed;
        if (consume) {
          current.start += static_cast<size_t>(start + needed);
          size_ -= start + needed;
          *offset = 0;
        } else {
          *offset = start + needed;
        }
        break;
      }
      std::copy(from, current.elements.end(), destination + copied);
      copied += rest;
      *offset = 0;
      if (consume) {
        size_ -= current.Left();
        chunks_.erase(chunks_.begin() + *chunk);
      } else {
        ++*chunk;
      }
    }
    return copied;
  }

  orv::Mutex mutex_;
  std::deque<Chunk> chunks_ GUARDED_BY(mutex_);
  int64_t size_ GUARDED_BY(mutex_) = 0;  // the elements left in every chunk
};

}  // namespace pemb

#endif  // ORV_PEMB_DATA_QUEUE_H_
