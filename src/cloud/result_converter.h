// Turns one received WebSocket message into a `KivEvent`.
//
// Text messages are the service's JSON events, read by "header"."name"
// (the event type) and "header"."status" (the status code); the event keeps
// the whole text for the readers above. Binary messages of at least 4 bytes
// are synthesised audio. A message that cannot be read throws
// util::ExceptionWithString, which the session turns into a failure event.
//
// Thread-safety: keeps no state between calls; used on the receive thread.
#ifndef ORV_CLOUD_RESULT_CONVERTER_H_
#define ORV_CLOUD_RESULT_CONVERTER_H_

#include <memory>
#include <string>

#include "cloud/kiv_event.h"
#include "transport/ws_frame.h"

class IWebSocketFrameResultConverter {
 public:
  explicit IWebSocketFrameResultConverter(std::string encoding);
  virtual ~IWebSocketFrameResultConverter();
  IWebSocketFrameResultConverter(const IWebSocketFrameResultConverter&) = delete;
  IWebSocketFrameResultConverter& operator=(const IWebSocketFrameResultConverter&) = delete;

  // The event of one message, or null for a message that carries none (a
  // binary message under 4 bytes, an opcode other than text or binary).
  // Throws util::ExceptionWithString for a text message it cannot read.
  virtual std::unique_ptr<KivEvent> convertResult(const util::WebsocketFrame& frame);

  const std::string& encoding() const { return encoding_; }

 private:
  // The results are used as received whatever the encoding's name.
  std::string encoding_;
};

// The event type of a server event name; -1 for a name we do not know.
int KivEventTypeOfName(const std::string& name);

#endif  // ORV_CLOUD_RESULT_CONVERTER_H_
