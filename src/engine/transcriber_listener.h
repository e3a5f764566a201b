// TranscriberListener: what the speech transcriber reads of its engine (the
// service type and mode that make it active) and where it reports its
// sentence events.
#ifndef ORV_ENGINE_TRANSCRIBER_LISTENER_H_
#define ORV_ENGINE_TRANSCRIBER_LISTENER_H_

#include <cstdint>
#include <string>

namespace orv {

class TranscriberListener {
 public:
  virtual ~TranscriberListener() = default;
  virtual int32_t GetServiceType() const = 0;
  virtual int32_t GetServiceMode() const = 0;
  virtual void NotifyOnSentenceStarted(const std::string& text) = 0;
  virtual void NotifyOnSentenceEnded(const std::string& text) = 0;
  virtual void NotifyOnTranscriberCompleted(const std::string& text) = 0;
};

}  // namespace orv

#endif  // ORV_ENGINE_TRANSCRIBER_LISTENER_H_
