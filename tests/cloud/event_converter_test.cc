/*
 * Exercises the way from a websocket frame to a user callback, one stage at a time. The converter
 * turns a text or binary frame into a KivEvent, returns null for a frame it does not convert, or
 * throws an exception with a code and a text; the callback table then picks a slot by the event's
 * type. The tests also hold what may appear on the way: log lines hide or shorten message values,
 * and control characters inside strings are escaped. A LogCapture has to exist before the calls
 * whose lines a test looks at, and tests share no state beyond the helpers Record and Text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloud_codes.h"
#include "cloud/kiv_event.h"
#include "cloud/result_converter.h"
#include "core/json_writer.h"
#include "core/shipped_text.h"
#include "support/log_capture.h"
#include "transport/exception.h"

namespace {

using orv::test::LogCapture;

// Collects what one registered callback was given. An empty list means the slot did not run, and a
// size of 1 that it ran exactly once.
struct Received {
  std::vector<std::pair<int, void*>> calls;  // (type, user data)
};

// The user pointer must be the address of a live Received, since it is cast back without a check.
// One function can therefore serve every slot, with the pointer alone telling the registrations
// apart.
void Record(KivEvent* event, void* user) {
  static_cast<Received*>(user)->calls.emplace_back(event->getMsgType(), user);
}

TEST(KivSpeechCallback, RoutesEveryTypeToItsSlot) {
  // (type, setter that should receive it); null: no callback ever.
  using Setter = void (KivSpeechCallback::*)(KivCallback, void*);
  // Several types may share a slot: 1 and 21 both go to the recognition-started setter, 2 and 26
  // to completed, 3 and 23 to result-changed. Types 28 and -1 lie just outside the range and must
  // reach no slot.
  const std::pair<int, Setter> routes[] = {
      {0, &KivSpeechCallback::setOnTaskFailed},
      {1, &KivSpeechCallback::setOnRecognitionStarted},
      {21, &KivSpeechCallback::setOnRecognitionStarted},
      {2, &KivSpeechCallback::setOnRecognitionCompleted},
      {26, &KivSpeechCallback::setOnRecognitionCompleted},
      {3, &KivSpeechCallback::setOnRecognitionResultChanged},
      {23, &KivSpeechCallback::setOnRecognitionResultChanged},
      {4, &KivSpeechCallback::setOnSynthesisCompleted},
      {5, &KivSpeechCallback::setOnBinaryDataReceived},
      {6, &KivSpeechCallback::setOnVerificationStarted},
      {7, &KivSpeechCallback::setOnVerificationCompleted},
      {8, &KivSpeechCallback::setOnWakeWordVerificationCompleted},
      {9, &KivSpeechCallback::setOnDialogResultGenerated},
      {10, nullptr}, {11, nullptr}, {12, nullptr}, {13, nullptr}, {14, nullptr},
      {15, &KivSpeechCallback::setOnVprCompleted},
      {16, &KivSpeechCallback::setOnChannelClosed},
      {17, &KivSpeechCallback::setOnAttrCompleted},
      {18, &KivSpeechCallback::setOnTaskCompleted},
      {19, nullptr},
      {20, &KivSpeechCallback::setOnOperationWarning},
      {22, &KivSpeechCallback::setOnSentenceBegin},
      {24, &KivSpeechCallback::setOnSentenceEnd},
      {25, &KivSpeechCallback::setOnSentenceSemantics},
      {27, &KivSpeechCallback::setOnMetaInfo},
      {28, nullptr}, {-1, nullptr},
  };
  // Has to list each setter named in the routes above. A setter missing here would leave its type
  // with no recorder to match, and the loop below would pass without having checked that route.
  const Setter all[] = {
      &KivSpeechCallback::setOnTaskFailed, &KivSpeechCallback::setOnRecognitionStarted,
      &KivSpeechCallback::setOnRecognitionCompleted, &KivSpeechCallback::setOnRecognitionResultChanged,
      &KivSpeechCallback::setOnSynthesisCompleted, &KivSpeechCallback::setOnVerificationStarted,
      &KivSpeechCallback::setOnVerificationCompleted, &KivSpeechCallback::setOnBinaryDataReceived,
      &KivSpeechCallback::setOnMetaInfo, &KivSpeechCallback::setOnChannelClosed,
      &KivSpeechCallback::setOnWakeWordVerificationCompleted, &KivSpeechCallback::setOnDialogResultGenerated,
      &KivSpeechCallback::setOnVprCompleted, &KivSpeechCallback::setOnAttrCompleted,
      &KivSpeechCallback::setOnOperationWarning, &KivSpeechCallback::setOnTaskCompleted,
      &KivSpeechCallback::setOnSentenceBegin, &KivSpeechCallback::setOnSentenceEnd,
      &KivSpeechCallback::setOnSentenceSemantics,
  };
  LogCapture quiet;
  for (const auto& [type, expected] : routes) {
    // Each setter gets its own recorder, so the user data tells which slot ran.
    std::vector<Received> recorders(std::size(all));
    // Table and recorders are new for each type, so a count of 1 can come only from this one
    // dispatch.
    KivSpeechCallback table;
    // The table keeps raw pointers into the vector, which must not be resized after this point or
    // the pointers would dangle.
    for (size_t i = 0; i < std::size(all); ++i) (table.*all[i])(&Record, &recorders[i]);
    KivEvent event("{}", 0, type);
    table.Dispatch(&event);
    for (size_t i = 0; i < std::size(all); ++i) {
      // For a null route no setter compares equal, so all recorders must stay empty. For type 21
      // only the recognition-started entry matches, and the other recorders must show 0 calls.
      const bool should = all[i] == expected;
      ASSERT_EQ(recorders[i].calls.size(), should ? 1u : 0u) << "type " << type << " setter " << i;
      if (should) {
        EXPECT_EQ(recorders[i].calls[0].first, type);
      }
    }
  }
}

// A slot holds one callback with its user data, and setting it again replaces both. The second
// half covers the failure event, whose log line depends on the slot being filled.
TEST(KivSpeechCallback, SecondSetterWinsAndEmptyFailureSlotIsSilent) {
  LogCapture capture;
  Received first, second;
  KivSpeechCallback table;
  table.setOnRecognitionStarted(&Record, &first);
  table.setOnRecognitionStarted(&Record, &second);
  KivEvent started("{}", 0, 1);
  table.Dispatch(&started);
  EXPECT_TRUE(first.calls.empty());
  ASSERT_EQ(second.calls.size(), 1u);

  KivEvent failed("boom", 10000017, 0);
  table.Dispatch(&failed);
  // Must come before the next dispatch: that one does write the line, and the capture would then
  // contain it.
  EXPECT_FALSE(capture.Contains("Kiv::kiv response"));
  table.setOnTaskFailed(&Record, &first);
  table.Dispatch(&failed);
  EXPECT_TRUE(capture.Contains("Kiv::kiv response boom", "Xelt::KIV"));
  // The count is 1 and not 2 because this recorder was replaced before the started event was
  // dispatched, so only the second failure reached it.
  EXPECT_EQ(first.calls.size(), 1u);
}

// An accessor that does not fit the event's type returns an empty value and logs a line saying so;
// it does not throw.
TEST(KivEvent, AccessorsByType) {
  LogCapture capture;
  const KivEvent binary(std::vector<uint8_t>{1, 2, 3, 4}, 0, kKivEventBinaryData);
  const KivEvent copy = binary;
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(copy.getBinaryData(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(copy.getResponse(), "");
  EXPECT_TRUE(capture.Contains("this is Binary data"));
  const KivEvent result("{\"x\":1}", 20000000, kKivEventRecognitionCompleted);
  EXPECT_EQ(result.getErrorMessage(), "");
  EXPECT_TRUE(capture.Contains("this msg is not error msg"));
  EXPECT_TRUE(result.getBinaryData().empty());
  EXPECT_TRUE(capture.Contains("this hasn't Binary data"));
  // An operation warning counts as an error for this accessor, so its text is returned, unlike
  // that of the completed event above.
  EXPECT_EQ(KivEvent("retry", kKivErrDirectHostFailed, kKivEventOperationWarning).getErrorMessage(), "retry");
  EXPECT_EQ(result.getMaxLatency(), 0);
}

// Copies the bytes with no terminator, so the payload's size is exactly the text's length and
// control characters pass through unchanged.
util::WebsocketFrame Text(const std::string& text) {
  util::WebsocketFrame frame;
  frame.opcode = transport::kOpText;
  frame.payload.assign(text.begin(), text.end());
  return frame;
}

TEST(ResultConverter, ServerMessages) {
  struct Case {
    std::string text;
    int type;            // -1: throws
    int32_t code;        // status, or the exception's code
    std::string what;    // exception text
  };
  const std::string started = "{\"header\":{\"name\":\"TaskStarted\",\"status\":20000000,\"task_id\":\"t\"},\"payload\":{}}";
  const std::string unknown = "{\"header\":{\"name\":\"Nope\",\"status\":1}}";
  const std::string no_status = "{\"header\":{\"name\":\"TaskFailed\"}}";
  const std::string text_status = "{\"header\":{\"name\":\"TaskFailed\",\"status\":\"20000000\"}}";
  const std::string no_header = "{\"payload\":{}}";
  const std::string no_name = "{\"header\":{\"status\":1}}";
  const std::string number_name = "{\"header\":{\"name\":7,\"status\":1}}";
  const std::string string_header = "{\"header\":\"x\"}";
  const std::string array_root = "[1,2]";
  // A missing header, name or status has its own text, while a member of the wrong type, or a root
  // that is not an object, ends in the shared "Json convert fail" text. The texts are compared
  // whole, so the digits and the double space in them are part of what is expected. Only the parse
  // failure leaves out the message itself.
  const Case cases[] = {
      {started, 1, 20000000, ""},
      {"{\"header\":{\"name\":\"TranscriptionCompleted\",\"status\":20000000}}", 26, 20000000, ""},
      {unknown, -1, kKivErrUnknownEvent, "name of Json invalid resp=" + unknown},
      {no_status, -1, kKivErrInvalidResponse, "status of Json invalid resp=" + no_status},
      {text_status, -1, kKivErrInvalidResponse, "line : 243convertResult Json convert fail resp=" + text_status},
      {no_header, -1, kKivErrInvalidResponse, "Json invalid ..  resp=" + no_header},
      {no_name, -1, kKivErrInvalidResponse, "Json invalid resp=" + no_name},
      {number_name, -1, kKivErrInvalidResponse, "line : 243convertResult Json convert fail resp=" + number_name},
      {string_header, -1, kKivErrInvalidResponse, "line : 243convertResult Json convert fail resp=" + string_header},
      {array_root, -1, kKivErrInvalidResponse, "line : 243convertResult Json convert fail resp=" + array_root},
      {"not json", -1, kKivErrJsonReader, "Json reader fail"},
  };
  LogCapture capture;
  // The messages are pure ASCII, which reads the same in both encodings, so one set of
  // expectations serves both.
  for (const char* encoding : {"UTF-8", "GBK"}) {
    IWebSocketFrameResultConverter converter(encoding);
    for (const Case& c : cases) {
      try {
        auto event = converter.convertResult(Text(c.text));
        ASSERT_NE(event, nullptr) << c.text;
        // Also catches a missing exception: a case marked -1 that returns an event fails here,
        // because the event's type is then compared with -1.
        EXPECT_EQ(c.type, event->getMsgType()) << c.text;
        EXPECT_EQ(event->getStatusCode(), c.code);
        EXPECT_EQ(event->getResponse(), c.text);
      } catch (const util::ExceptionWithString& e) {
        EXPECT_EQ(c.type, -1) << c.text << " threw " << e.what();
        EXPECT_EQ(e.code(), c.code) << c.text;
        EXPECT_EQ(std::string(e.what()), c.what);
      }
    }
  }
  EXPECT_TRUE(capture.Contains(unknown));  // the unknown message is logged at error level
}

// Control characters the reader takes inside a string reach neither a log
// line nor the event's text raw; the message means the same.
TEST(ResultConverter, ControlCharactersInStringsAreEscaped) {
  LogCapture capture;
  IWebSocketFrameResultConverter converter("UTF-8");
  // The newline between the members is plain whitespace and stays raw; only the one inside the
  // string is escaped. The escaped quote just before it must not be taken for the string's end, or
  // that newline would count as outside and be left as it is.
  const std::string raw =
      "{\"header\":{\"name\":\"TaskStarted\",\"status\":20000000},\n \"payload\":{\"t\":\"a\x1b[2J\\\"\nb\"}}";
  auto event = converter.convertResult(Text(raw));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->getResponse(),
            "{\"header\":{\"name\":\"TaskStarted\",\"status\":20000000},\n \"payload\":{\"t\":\"a\\u001b[2J\\\"\\u000ab\"}}");
  Json::Value original;
  Json::Value escaped;
  ASSERT_TRUE(orv::ParseJson(raw, orv::JsonParseMode::kLenient, &original));
  ASSERT_TRUE(orv::ParseJson(event->getResponse(), orv::JsonParseMode::kLenient, &escaped));
  EXPECT_EQ(escaped, original);
  for (const auto& entry : capture.Entries()) EXPECT_EQ(entry.text.find('\x1b'), std::string::npos) << entry.text;

  // The exception's text carries the message too, so it has to be escaped in the same way.
  const std::string unknown = "{\"header\":{\"name\":\"No\x07pe\",\"status\":1}}";
  try {
    converter.convertResult(Text(unknown));
    ADD_FAILURE() << "converted";
  } catch (const util::ExceptionWithString& e) {
    EXPECT_EQ(std::string(e.what()), "name of Json invalid resp={\"header\":{\"name\":\"No\\u0007pe\",\"status\":1}}");
  }
}

// The quick scan for control characters looks at eight bytes a step: one at
// any place of a word or of the tail, next to bytes just above 0x1f and to
// non-ASCII ones, is still found and escaped.
TEST(ResultConverter, AControlCharacterIsFoundAtEveryPlace) {
  IWebSocketFrameResultConverter converter("UTF-8");
  const std::string head = "{\"header\":{\"name\":\"TaskStarted\",\"status\":20000000},\"payload\":{\"t\":\"";
  // These 17 bytes give 18 places to insert at, which covers all eight offsets within a word
  // wherever the head ends. Some places split a multi-byte character, such as 3, between 0xc3 and
  // 0xa9; the bytes on both sides must still come through unchanged.
  const std::string filler = " !\xc3\xa9~ \xe4\xbd\xa0 !~ \xc3\xa9! ";  // 0x20, 0x21, 0x7e and UTF-8
  for (const unsigned char control : {0x01, 0x0a, 0x1f}) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      const std::string value = filler.substr(0, at) + static_cast<char>(control) + filler.substr(at);
      const std::string raw = head + value + "\"}}";
      SCOPED_TRACE(::testing::Message() << "control " << int{control} << " at " << at);
      auto event = converter.convertResult(Text(raw));
      ASSERT_NE(event, nullptr);
      const std::string& shown = event->getResponse();
      EXPECT_EQ(shown.find(static_cast<char>(control)), std::string::npos);
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", control);
      EXPECT_EQ(shown, head + filler.substr(0, at) + escape + filler.substr(at) + "\"}}");
    }
  }
}

// A binary frame of 3 bytes gives no event, while one of 4 bytes gives an event with all of its
// bytes and status 0. A ping gives none even with the same 4 bytes.
TEST(ResultConverter, BinaryAndOtherOpcodes) {
  IWebSocketFrameResultConverter converter("UTF-8");
  util::WebsocketFrame frame;
  frame.opcode = transport::kOpBinary;
  frame.payload = {9, 8, 7};
  EXPECT_EQ(converter.convertResult(frame), nullptr);
  frame.payload.push_back(6);
  auto event = converter.convertResult(frame);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->getMsgType(), kKivEventBinaryData);
  EXPECT_EQ(event->bytes(), (std::vector<uint8_t>{9, 8, 7, 6}));
  EXPECT_EQ(event->getStatusCode(), 0);
  frame.opcode = transport::kOpPing;
  EXPECT_EQ(converter.convertResult(frame), nullptr);
}

// The converter's lines show a message as a peer's text is shown, from the
// parse that converts it: at the debug level its texts with their credential
// forms hidden, at the error level (a name it does not know) by its shape
// alone, a name that is not the protocol's by its length too. The event keeps
// the text as received.
TEST(ResultConverter, LinesShowTheMessageWithItsValuesHidden) {
  LogCapture capture;
  IWebSocketFrameResultConverter converter("UTF-8");
  // The two secrets are hidden for different reasons: "abc" because its text has the form
  // token=..., "def" because of the key it stands under.
  const std::string known = R"({"header":{"name":"RecognitionCompleted","status":20000000,"status_text":"token=abc"},)"
                            R"("payload":{"pin2":"def","result":"hello there"}})";
  const std::string unknown =
      R"({"header":{"name":"Nope","status":1,"status_text":"Authorization: token abc"},"payload":{"result":"hi"}})";
  auto event = converter.convertResult(Text(known));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->getResponse(), known);
  EXPECT_THROW(converter.convertResult(Text(unknown)), util::ExceptionWithString);
  const std::string tag = "Xelt::SocketFrameResultConverter";
  // The unknown message is expected twice, at priority 3 with its texts and at priority 6 with
  // lengths only. There "Authorization: token abc" counts 24 bytes, while keys and the numeric
  // status remain.
  const std::pair<int, std::string> lines[] = {
      {3, R"({"header":{"name":"RecognitionCompleted","status":20000000,"status_text":"token=<hidden>"},)"
          R"("payload":{"pin2":"<hidden>","result":"hello there"}})"},
      {3, R"({"header":{"name":"Nope","status":1,"status_text":"Authorization: <hidden>"},"payload":{"result":"hi"}})"},
      {6, R"({"header":{"name":"<4 bytes>","status":1,"status_text":"<24 bytes>"},"payload":{"result":"<2 bytes>"}})"},
  };
  const std::vector<orv::test::LogEntry> entries = capture.Entries();
  for (const auto& [priority, text] : lines) {
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const orv::test::LogEntry& e) {
      return e.priority == priority && e.tag == tag && e.text == text;
    })) << text;
  }
  // Goes over all captured entries, not just the three expected ones, so a further line that
  // showed either secret would fail too.
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.text.find("abc"), std::string::npos) << entry.text;
    EXPECT_EQ(entry.text.find("def"), std::string::npos) << entry.text;
  }
}

// Names match exactly: a different case or a trailing space gives -1. Type 0 is a real type
// (TaskFailed), which is why known names are told by type >= 0 below.
TEST(ResultConverter, EveryKnownNameMapsToItsType) {
  const std::pair<const char*, int> names[] = {
      {"TaskFailed", 0}, {"RecognitionStarted", 1}, {"TaskStarted", 1}, {"RecognitionCompleted", 2},
      {"RecognitionResultChanged", 3}, {"SynthesisCompleted", 4}, {"VerificationStarted", 6},
      {"VerificationCompleted", 7}, {"WakeWordVerificationCompleted", 8}, {"DialogResultGenerated", 9},
      {"Deleted", 14}, {"RegistrationStarted", 10}, {"RegistrationCompleted", 11}, {"UpdateStarted", 12},
      {"UpdateCompleted", 13}, {"VoiceRecognitionCompleted", 15}, {"VprCompleted", 15}, {"AttrCompleted", 17},
      {"TaskCompleted", 18}, {"TranscriptionStarted", 21}, {"SentenceBegin", 22},
      {"TranscriptionResultChanged", 23}, {"SentenceEnd", 24}, {"SentenceSemantics", 25},
      {"TranscriptionCompleted", 26}, {"MetaInfo", 27}, {"taskstarted", -1}, {"TaskStarted ", -1},
  };
  for (const auto& [name, type] : names) {
    EXPECT_EQ(KivEventTypeOfName(name), type) << name;
    // A line that ships names every event the converter knows, and no other.
    const std::string message = R"({"header":{"name":")" + std::string(name) + R"("}})";
    // Ties the shipped-text list to the converter's, so a name added to only one of them fails
    // once it is in this table. A known name leaves the message unchanged; "TaskStarted " with its
    // trailing space becomes "<12 bytes>".
    EXPECT_EQ(orv::ShippedMessage(message), type >= 0 ? message
                                                      : R"({"header":{"name":"<)" + std::to_string(std::strlen(name)) +
                                                            R"( bytes>"}})")
        << name;
  }
}

}  // namespace
