// Arbitrary server messages through the message converter: the first byte
// picks the opcode (text, binary, or another), the rest is the payload. A
// message either becomes an event, nothing, or a util::ExceptionWithString
// with one of the converter's codes; nothing else may escape, and an event
// must answer its getters. The payload as a log line shows a peer's text
// (its credentials hidden; in a line that ships, by its shape: as a message,
// as a failure text, as a status line) must come out whatever it holds,
// bounded, one line without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_codes.h"
#include "cloud/result_converter.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/shipped_text.h"
#include "platform/android_log.h"
#include "transport/exception.h"
#include "transport/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    orv::platform::SetLogToStderr(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  static const int kOpcodes[] = {transport::kOpText, transport::kOpBinary, transport::kOpClose,
                                 transport::kOpContinuation};
  util::WebsocketFrame frame;
  frame.opcode = kOpcodes[data[0] % 4];
  frame.payload.assign(data + 1, data + size);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)orv::LoggablePeerText(text);
  for (const std::string& shipped : {orv::LoggablePeerText(text, kLogLevelError), orv::ShippedFailureText(text),
                                     orv::ShippedStatusLine(text), orv::ShippedId(text)}) {
    if (shipped.size() > 4096) std::abort();
    for (char c : shipped) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
  }
  (void)orv::HideCredentialForms(text);
  IWebSocketFrameResultConverter converter(data[0] & 0x80 ? "GBK" : "UTF-8");
  try {
    std::unique_ptr<KivEvent> event = converter.convertResult(frame);
    if (event != nullptr) {
      if (event->getMsgType() == kKivEventBinaryData) {
        if (event->getBinaryData().size() != frame.payload.size()) std::abort();
      } else if (event->getMsgType() < 0 || event->getMsgType() > kKivEventMetaInfo) {
        std::abort();
      }
      (void)event->getResponse();
    }
  } catch (const util::ExceptionWithString& e) {
    const int32_t code = e.code();
    if (code != kKivErrInvalidResponse && code != kKivErrUnknownEvent && code != kKivErrJsonReader) std::abort();
  }
  return 0;
}
