#include "cloud/result_converter.h"

#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "cloud/cloud_codes.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "transport/exception.h"

namespace {

constexpr const char* kTag = "SocketFrameResultConverter";
constexpr size_t kMinBinaryBytes = 4;

struct NamedType {
  const char* name;
  int type;
};
constexpr NamedType kEventNames[] = {
    {"TaskFailed", kKivEventTaskFailed},
    {"RecognitionStarted", kKivEventRecognitionStarted},
    {"TaskStarted", kKivEventRecognitionStarted},
    {"RecognitionCompleted", kKivEventRecognitionCompleted},
    {"RecognitionResultChanged", kKivEventRecognitionResultChanged},
    {"SynthesisCompleted", kKivEventSynthesisCompleted},
    {"VerificationStarted", kKivEventVerificationStarted},
    {"VerificationCompleted", kKivEventVerificationCompleted},
    {"WakeWordVerificationCompleted", kKivEventWakeWordVerificationCompleted},
    {"DialogResultGenerated", kKivEventDialogResultGenerated},
    {"Deleted", kKivEventDeleted},
    {"RegistrationStarted", kKivEventRegistrationStarted},
    {"RegistrationCompleted", kKivEventRegistrationCompleted},
    {"UpdateStarted", kKivEventUpdateStarted},
    {"UpdateCompleted", kKivEventUpdateCompleted},
    {"VoiceRecognitionCompleted", kKivEventVprCompleted},
    {"VprCompleted", kKivEventVprCompleted},
    {"AttrCompleted", kKivEventAttrCompleted},
    {"TaskCompleted", kKivEventTaskCompleted},
    {"TranscriptionStarted", kKivEventTranscriptionStarted},
    {"SentenceBegin", kKivEventSentenceBegin},
    {"TranscriptionResultChanged", kKivEventTranscriptionResultChanged},
    {"SentenceEnd", kKivEventSentenceEnd},
    {"SentenceSemantics", kKivEventSentenceSemantics},
    {"TranscriptionCompleted", kKivEventTranscriptionCompleted},
    {"MetaInfo", kKivEventMetaInfo},
};

// The text of a message whose values have the wrong types.
constexpr const char* kConvertFail = "line : 243convertResult Json convert fail";

// The member `key` of an object, or null when absent (or not an object).
const Json::Value* Member(const Json::Value& object, const char* key) {
  return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

// True when `text` holds a byte below 0x20 anywhere (eight bytes a step: a
// word has such a byte exactly when this test finds one).
bool HasControlByte(const std::string& text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= sizeof(uint64_t); p += sizeof(uint64_t), n -= sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    if (((word - kOnes * 0x20) & ~word & kHighs) != 0) return true;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) < 0x20) return true;
  }
  return false;
}

// Writes every control character inside a JSON string of `text` as its
// "\u00XX" escape. The reader takes such raw characters, which JSON does not
// allow; escaped, the message means the same and no line break or terminal
// control of the server's reaches a log line or the application's text. A
// text without one (the usual message) is only scanned, never copied.
void EscapeControlsInStrings(std::string* text) {
  if (!HasControlByte(*text)) return;
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text->size(); ++i) {
    const unsigned char c = static_cast<unsigned char>((*text)[i]);
    if (in_string && c < 0x20) {
      if (out.empty()) out.assign(*text, 0, i);
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      escaped = false;
      continue;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    }
    if (!out.empty()) out.push_back(static_cast<char>(c));
  }
  if (!out.empty()) text->swap(out);
}

int TypeOfName(const char* name, size_t length) {
  for (const NamedType& entry : kEventNames) {
    if (std::strlen(entry.name) == length && std::memcmp(name, entry.name, length) == 0) return entry.type;
  }
  return -1;
}

[[noreturn]] void Fail(int32_t code, const std::string& what, const std::string& text) {
  throw util::ExceptionWithString(what + " resp=" + PeerExcerpt(text), code);
}

}  // namespace

int KivEventTypeOfName(const std::string& name) { return TypeOfName(name.data(), name.size()); }

IWebSocketFrameResultConverter::IWebSocketFrameResultConverter(std::string encoding) : encoding_(std::move(encoding)) {}

IWebSocketFrameResultConverter::~IWebSocketFrameResultConverter() = default;

std::unique_ptr<KivEvent> IWebSocketFrameResultConverter::convertResult(const util::WebsocketFrame& frame) {
  if (frame.opcode == transport::kOpBinary) {
    if (frame.payload.size() < kMinBinaryBytes) return nullptr;
    return std::make_unique<KivEvent>(frame.payload, 0, kKivEventBinaryData);
  }
  if (frame.opcode != transport::kOpText) return nullptr;

  std::string text(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
  EscapeControlsInStrings(&text);
  Json::Value root;
  const bool parsed = orv::ParseJson(text, orv::JsonParseMode::kLenient, &root);
  // The line is made from the same parse: a message is parsed once.
  if (IsLogWritten(kLogLevelDebug)) {
    LogD(kTag, "%s", orv::LoggableParsedPeerText(text, parsed ? &root : nullptr, kLogLevelDebug).c_str());
  }
  if (!parsed) throw util::ExceptionWithString("Json reader fail", kKivErrJsonReader);
  // Every value is type-checked before it is read, so nothing below throws
  // anything but our own exception.
  if (!root.isNull() && !root.isObject()) Fail(kKivErrInvalidResponse, kConvertFail, text);
  const Json::Value* header = Member(root, "header");
  if (header == nullptr || header->isNull()) Fail(kKivErrInvalidResponse, "Json invalid .. ", text);
  if (!header->isObject()) Fail(kKivErrInvalidResponse, kConvertFail, text);
  const Json::Value* name = Member(*header, "name");
  if (name == nullptr || name->isNull()) Fail(kKivErrInvalidResponse, "Json invalid", text);
  if (!name->isString()) Fail(kKivErrInvalidResponse, kConvertFail, text);
  // The name read in place: no copy of it for the look-up.
  const char* name_begin = nullptr;
  const char* name_end = nullptr;
  name->getString(&name_begin, &name_end);
  const int type = TypeOfName(name_begin, static_cast<size_t>(name_end - name_begin));
  if (type < 0) {
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "%s", orv::LoggableParsedPeerText(text, &root, kLogLevelError).c_str());
    }
    Fail(kKivErrUnknownEvent, "name of Json invalid", text);
  }
  const Json::Value* status = Member(*header, "status");
  if (status == nullptr || status->isNull()) Fail(kKivErrInvalidResponse, "status of Json invalid", text);
  if (!status->isInt()) Fail(kKivErrInvalidResponse, kConvertFail, text);
  const int32_t status_code = status->asInt();
  return std::make_unique<KivEvent>(std::move(text), status_code, type);
}
