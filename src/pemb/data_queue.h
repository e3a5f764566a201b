// Chunk queues between the recognizer's stages: a list of owned chunks of
// elements (16-bit samples or bytes) in arrival order.
//
// A consuming read that ends inside a chunk trims the consumed elements off
// that chunk, so the next read from the front starts with the first element
// not yet delivered and `Size` counts only what is left.
//
// Thread-safety: every operation takes the queue's mutex for its whole length;
// the queue may be shared by one writer thread and one reader thread.
#ifndef ORV_PEMB_DATA_QUEUE_H_
#define ORV_PEMB_DATA_QUEUE_H_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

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
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.clear();
  }

  int32_t ChunkCount() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(chunks_.size());
  }

  int32_t Size() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return SizeLocked();
  }

  int32_t ElemSize() const override { return static_cast<int32_t>(sizeof(T)); }

  // Copies `count` elements into a new chunk at the end; -1 for a null
  // source or a count of 0 or less.
  int32_t Push(const T* source, int32_t count) {
    if (source == nullptr || count <= 0) return -1;
    std::vector<T> chunk(source, source + count);
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.push_back(std::move(chunk));
    return 0;
  }

  // Copies up to `count` elements from chunk `*chunk`, element `*offset` on.
  // With `consume`, fully read chunks are removed (the index then names the
  // chunk after them) and a partly read chunk loses what was read.
  int32_t Read(T* destination, int32_t count, int32_t* chunk, int32_t* offset, bool consume) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadLocked(destination, count, chunk, offset, consume);
  }

  // Copies exactly `count` elements or nothing (queue and position unchanged).
  int32_t ReadExact(T* destination, int32_t count, int32_t* chunk, int32_t* offset, bool consume) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destination == nullptr || count <= 0 || chunk == nullptr || offset == nullptr || *chunk < 0) return 0;
    if (AvailableLocked(*chunk, *offset) < count) return 0;
    ReadLocked(destination, count, chunk, offset, consume);
    return count;
  }

 private:
  int32_t SizeLocked() const {
    int64_t total = 0;
    for (const auto& c : chunks_) total += static_cast<int64_t>(c.size());
    return static_cast<int32_t>(total);
  }

  int64_t AvailableLocked(int32_t chunk, int32_t offset) const {
    int64_t total = 0;
    for (size_t i = static_cast<size_t>(chunk); i < chunks_.size(); ++i) total += static_cast<int64_t>(chunks_[i].size());
    return total - (static_cast<size_t>(chunk) < chunks_.size() ? offset : 0);
  }

  int32_t ReadLocked(T* destination, int32_t count, int32_t* chunk, int32_t* offset, bool consume) {
    if (destination == nullptr || count <= 0 || chunk == nullptr || offset == nullptr || *chunk < 0) return 0;
    int32_t copied = 0;
    while (copied < count && static_cast<size_t>(*chunk) < chunks_.size()) {
      std::vector<T>& current = chunks_[static_cast<size_t>(*chunk)];
      const int32_t start = std::clamp<int32_t>(*offset, 0, static_cast<int32_t>(current.size()));
      const int32_t rest = static_cast<int32_t>(current.size()) - start;
      const int32_t needed = count - copied;
      if (rest > needed) {
        std::copy(current.begin() + start, current.begin() + start + needed, destination + copied);
        copied += needed;
        if (consume) {
          current.erase(current.begin(), current.begin() + start + needed);
          *offset = 0;
        } else {
          *offset = start + needed;
        }
        break;
      }
      std::copy(current.begin() + start, current.end(), destination + copied);
      copied += rest;
      *offset = 0;
      if (consume) {
        chunks_.erase(chunks_.begin() + *chunk);
      } else {
        ++*chunk;
      }
    }
    return copied;
  }

  std::mutex mutex_;
  std::deque<std::vector<T>> chunks_;
};

}  // namespace pemb

#endif  // ORV_PEMB_DATA_QUEUE_H_
