// The receiver of a virtual-assistant request's events (`KivVA`).
//
// The speech engine implements it and hands itself to `KivVA::Init`. Every
// operation takes the event's text (the server's JSON message, or the
// failure text) by reference, except `VAOnTtsDataRecevied`, which takes the
// synthesised audio's bytes; no status code is passed.
//
// Threads: the operations run on the request's receive thread (a start
// failure on the thread that called `KivVA::Start`). There `KivVA::Stop`,
// `KivVA::Cancel` and `KivVA::Start` are refused (they would wait for the
// thread they run on): post the stop to a thread of your own instead.
#ifndef ORV_CLOUD_KIV_VA_LISTENER_H_
#define ORV_CLOUD_KIV_VA_LISTENER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

class KivVAListener {
 public:
  virtual ~KivVAListener() = default;

  // Reserved; never called by the wrapper.
  virtual void VAOnReserved() {}
  virtual void VAOnTaskStart(const std::string& text) = 0;              // types 1, 21
  virtual void VAOnTaskStop(const std::string& text) = 0;               // type 18
  virtual void VAOnTaskFailed(const std::string& text) = 0;             // type 0
  virtual void VAOnChannelClosed(const std::string& text) = 0;          // type 16
  virtual void VAOnRecognitionResultChange(const std::string& text) = 0;  // types 3, 23
  virtual void VAOnRecognitionComplete(const std::string& text) = 0;    // types 2, 26
  virtual void VAOnDialogResult(const std::string& text) = 0;           // type 9
  virtual void VAOnWakeWordVerificationCompleted(const std::string& text) = 0;  // type 8
  virtual void VAOnAttrComplete(const std::string& text) = 0;           // type 17
  virtual void VAOnVprCompleted(const std::string& text) = 0;           // type 15
  virtual void VAOnTtsDataRecevied(const std::vector<uint8_t>& bytes) = 0;  // type 5
  virtual void VAOnSynthesisCompleted(const std::string& text) = 0;     // type 4
};

}  // namespace orv

#endif  // ORV_CLOUD_KIV_VA_LISTENER_H_
