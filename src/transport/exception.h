// The cloud client's one exception type and its one-operation receiver
// interface.
//
// ExceptionWithString carries a text and a 32-bit code (a client code
// 100000xx, or the system error number of a failed socket call). It is thrown
// inside the cloud client only and is caught where a request starts, where a
// message is converted and at the receive thread's entry; it never leaves the
// client.
//
// Thread-safety: both types hold no shared state; a value is used by one
// thread at a time.
#ifndef ORV_TRANSPORT_EXCEPTION_H_
#define ORV_TRANSPORT_EXCEPTION_H_

#include <cstdint>
#include <string>
#include <utility>

namespace util {

class ExceptionWithString {
 public:
  ExceptionWithString(std::string text, int32_t code) : text_(std::move(text)), code_(code) {}

  const char* what() const noexcept { return text_.c_str(); }
  int32_t code() const noexcept { return code_; }

 private:
  std::string text_;
  int32_t code_;
};

}  // namespace util

// Receives values of one type, one at a time, on the producer's thread.
template <typename T>
class HandleBaseOneParamWithReturnVoid {
 public:
  HandleBaseOneParamWithReturnVoid() = default;
  virtual ~HandleBaseOneParamWithReturnVoid() = default;
  HandleBaseOneParamWithReturnVoid(const HandleBaseOneParamWithReturnVoid&) = delete;
  HandleBaseOneParamWithReturnVoid& operator=(const HandleBaseOneParamWithReturnVoid&) = delete;

  virtual void Handle(T& value) = 0;
};

#endif  // ORV_TRANSPORT_EXCEPTION_H_
