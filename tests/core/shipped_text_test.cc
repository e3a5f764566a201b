// The service's texts as the lines that ship show them: a message by its
// shape (names, kinds and sizes; the header's protocol words), the SDK's own
// failure texts as they are with the service's bytes they quote by their
// shape, the upgrade answer's status line by its code. No value of any
// spelling shows.
#include "core/shipped_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/secrets.h"

namespace {

// Values a shipped line must never show, in every spelling the rows use.
const char* const kPlanted[] = {"Fq1", "Fq2", "Fq3", "Fq4", "Fq5", "Fq6", "58.7654321", "11.98765", "4242",
                                "+33", "eyJ", "mail.ex", "aa-bb"};

void ExpectNoPlanted(const std::string& line) {
  for (const char* value : kPlanted) EXPECT_EQ(line.find(value), std::string::npos) << value << " in " << line;
}

struct Row {
  std::string text;
  std::string shown;
};

TEST(ShippedMessage, KeepsNamesAndTheHeadersProtocolWordsAndShowsEveryValueByItsShape) {
  const std::string id = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  const std::string uuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  const Row rows[] = {
      // The header's words of the protocol, as they are.
      {R"({"header":{"name":"TaskFailed","namespace":"VirtualAssistant","status":40000001,"task_id":")" + id +
           R"(","message_id":")" + uuid + R"(","status_text":"Failed. for Fq1 at Fq2"}})",
       R"({"header":{"name":"TaskFailed","namespace":"VirtualAssistant","status":40000001,"task_id":")" + id +
           R"(","message_id":")" + uuid + R"(","status_text":"<22 bytes>"}})"},
      // Anything else in the header by its shape: a name that is not the
      // protocol's, a status that is no integer, ids of another form, members
      // of its own.
      {R"({"header":{"name":"Fq1","namespace":"Fq2Space","status":"4242","task_id":"Fq3","message_id":"4242"}})",
       R"({"header":{"name":"<3 bytes>","namespace":"<8 bytes>","status":"<4 bytes>","task_id":"<3 bytes>",)"
       R"("message_id":"<4 bytes>"}})"},
      {R"({"header":{"status":4.5,"task_id":"0a1b2c3d4e5f60718293a4b5c6d7e8fg","route":"Fq1","hops":[1,2]}})",
       R"({"header":{"status":"<number, 3 chars>","task_id":"<32 bytes>","<name, 5 bytes>":"<3 bytes>",)"
       R"("<name, 4 bytes>":"<array, 2 items>"}})"},
      {R"({"header":{"task_id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9a","message_id":")"
       R"(0a1b2c3d4e5f60718293a4b5c6d7e8f9a1b2c3d4"}})",
       R"({"header":{"task_id":"<33 bytes>","message_id":"<40 bytes>"}})"},
      {R"({"header":{"status":123456789012}})", R"({"header":{"status":"<number, 12 chars>"}})"},
      // The payload: every value by its kind and size, the protocol's
      // member names kept.
      {R"({"payload":{"result":[58.7654321,11.98765],"status":4242,"volume":-4242,"confidence":1e5,)"
       R"("text":"Fq1 street","accepted":true,"enable_words":false,"context":null,"results":[],"nbest":["Fq2"],)"
       R"("stash_result":{"start_jobs":[{"text":"Fq3"}],"dialog_params":{}}}})",
       R"({"payload":{"result":"<array, 2 items>","status":"<number, 4 chars>","volume":"<number, 5 chars>",)"
       R"("confidence":"<number, 3 chars>","text":"<10 bytes>","accepted":"<boolean>","enable_words":"<boolean>",)"
       R"("context":null,"results":"<array, 0 items>","nbest":"<array, 1 item>",)"
       R"("stash_result":{"start_jobs":"<array, 1 item>","dialog_params":{}}}})"},
      // The header's words only there: under the payload, or a header
      // further in, or a header that is not an object, they are values.
      {R"({"payload":{"name":"TaskFailed","status":1,"header":{"name":"TaskFailed"}}})",
       R"({"payload":{"name":"<10 bytes>","status":"<number, 1 chars>","header":{"name":"<10 bytes>"}}})"},
      {R"({"header":"TaskFailed"})", R"({"header":"<10 bytes>"})"},
      // A credential's or a personal value's member: hidden, whatever it holds.
      {R"({"header":{"token":"Fq1"},"payload":{"password":["Fq2"],"imei":{"v":"Fq3"},"pin2":null,"lat":58.7654321}})",
       R"({"header":{"<name, 5 bytes>":"<hidden>"},"payload":{"<name, 8 bytes>":"<hidden>","imei":"<hidden>",)"
       R"("<name, 4 bytes>":null,"<name, 3 bytes>":"<hidden>"}})"},
      // Escapes: lengths as decoded, names decoded (a name the protocol does
      // not use by its length as decoded).
      {R"({"\u0074ext":"Fq1","caf\u00e9":"\u00e9\n","q\"uote":"a\"b","\u0074oken":"\ud83d\ude00"})",
       R"({"text":"<3 bytes>","<name, 5 bytes>":"<3 bytes>","<name, 6 bytes>":"<3 bytes>",)"
       R"("<name, 5 bytes>":"<hidden>"})"},
      // Names the service chose that are no protocol name: by their length.
      // Keyed by an e-mail address, a phone number, a JWT, "token=...",
      // "Bearer ..." and a contacts map.
      {R"({"header":{"name":"TaskFailed","task_id":")" + id + R"("},"payload":{"Fq1@mail.example":"Fq2",)"
       R"("+33 6 12 34 58 02":1,"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.Fq3JWvK":[1],"token=Fq4":{},)"
       R"("Bearer Fq5":null,"contacts":{"+33612345803":{"name":"Fq6"},"4242":true}}})",
       R"({"header":{"name":"TaskFailed","task_id":")" + id + R"("},"payload":{"<name, 16 bytes>":"<hidden>",)"
       R"("<name, 17 bytes>":"<number, 1 chars>","<name, 44 bytes>":"<array, 1 item>","<name, 9 bytes>":"<hidden>",)"
       R"("<name, 10 bytes>":null,"<name, 8 bytes>":{"<name, 12 bytes>":{"name":"<3 bytes>"},)"
       R"("<name, 4 bytes>":"<boolean>"}}})"},
      // Names of an ordinary word's shape that the protocol does not use
      // (a contact's, a place's, a user's, a device's name, a word the user
      // said): by their length; an empty name is nothing to show.
      {R"({"Alice":1,"john_smith":2,"mom":3,"Paris":4,"alice_w":5,"Pixel-7-of-Bob":6,"pizza":7,)"
       R"("user.alice.home":8,"x123456":9,")" + std::string(40, 'n') + R"(":10,"":11})",
       R"({"<name, 5 bytes>":"<number, 1 chars>","<name, 10 bytes>":"<number, 1 chars>",)"
       R"("<name, 3 bytes>":"<number, 1 chars>","<name, 5 bytes>":"<number, 1 chars>",)"
       R"("<name, 7 bytes>":"<number, 1 chars>","<name, 14 bytes>":"<number, 1 chars>",)"
       R"("<name, 5 bytes>":"<number, 1 chars>","<name, 15 bytes>":"<number, 1 chars>",)"
       R"("<name, 7 bytes>":"<number, 1 chars>","<name, 40 bytes>":"<number, 2 chars>","":"<number, 2 chars>"})"},
      // The protocol's own names, wherever they stand.
      {R"({"header":{"appkey":"Fq1"},"payload":{"sample_rate":1,"enable_inverse_text_normalization":true,)"
       R"("voiceprint_group_id":"Fq2","app":{"version":"Fq3"},"query_params":{"auto_wakeup":[]}},"context":{}})",
       R"({"header":{"appkey":"<hidden>"},"payload":{"sample_rate":"<number, 1 chars>",)"
       R"("enable_inverse_text_normalization":"<boolean>","voiceprint_group_id":"<3 bytes>",)"
       R"("app":{"version":"<3 bytes>"},"query_params":{"auto_wakeup":"<array, 0 items>"}},"context":{}})"},
      // Blanks and comments, as the lenient reader takes them.
      {" {\n \"text\" : [ 1 , 2 ] , // Fq1\n \"b\" : /* Fq2 */ \"Fq3\" } Fq4",
       R"({"text":"<array, 2 items>","<name, 1 bytes>":"<3 bytes>"})"},
      // A list at the root, by its size.
      {R"(["Fq1",{"a":"Fq2"}])", R"("<array, 2 items>")"},
      // Not JSON: by its length only.
      {R"({"a":"Fq1")", "<10 bytes, not JSON>"},
      {R"({"a":"Fq1",})", "<12 bytes, not JSON>"},
      {R"({"a":Fq1})", "<9 bytes, not JSON>"},
      {R"({"a":[1,}])", "<10 bytes, not JSON>"},
      {"Fq1 closed the channel", "<22 bytes, not JSON>"},
      {"", "<0 bytes, not JSON>"},
  };
  for (const Row& row : rows) {
    const std::string shown = orv::ShippedMessage(row.text);
    EXPECT_EQ(shown, row.shown) << row.text;
    ExpectNoPlanted(shown);
  }
}

TEST(ShippedMessage, AMessageTooLongForALineIsShownAsFarAsItsRoomGoes) {
  std::string text = R"({"header":{"name":"TaskFailed"},"payload":{)";
  for (int i = 0; i < 200; ++i) text += (i > 0 ? "," : "") + std::string(R"("member)") + std::to_string(i) + R"(":"Fq1")";
  text += "}}";
  const std::string shown = orv::ShippedMessage(text);
  const std::string start = R"({"header":{"name":"TaskFailed"},"payload":{"<name, 7 bytes>":"<3 bytes>",)";
  EXPECT_EQ(shown.rfind(start + R"("<name, 7 bytes>":)", 0), 0u) << shown;
  const std::string mark = "...(" + std::to_string(text.size()) + " bytes)";
  ASSERT_GT(shown.size(), mark.size());
  EXPECT_EQ(shown.substr(shown.size() - mark.size()), mark);
  EXPECT_LT(shown.size(), 1200u);
  ExpectNoPlanted(shown);
  // A name longer than any of the protocol's, by its length.
  const std::string long_name = R"({")" + std::string(3000, 'n') + "é" + R"(":1})";
  EXPECT_EQ(orv::ShippedMessage(long_name), R"({"<name, 3002 bytes>":"<number, 1 chars>"})");
  // Long texts and lists are read over without being copied.
  const std::string long_text = R"({"result":")" + std::string(100000, 'x') + R"(","list":[)" +
                                std::string(50000, '1') + R"(,"Fq1",[[]]]})";
  EXPECT_EQ(orv::ShippedMessage(long_text), R"({"result":"<100000 bytes>","<name, 4 bytes>":"<array, 3 items>"})");
  // Nesting deeper than the reader takes is not JSON; deep objects are shown
  // as far as the room goes, nothing after it read.
  EXPECT_EQ(orv::ShippedMessage(std::string(2000, '[') + std::string(2000, ']')), "<4000 bytes, not JSON>");
  std::string deep;
  for (int i = 0; i < 1100; ++i) deep += R"({"text":)";
  deep += "1" + std::string(1100, '}');
  const std::string deep_shown = orv::ShippedMessage(deep);
  EXPECT_EQ(deep_shown.rfind(R"({"text":{"text":)", 0), 0u);
  EXPECT_EQ(deep_shown.substr(deep_shown.size() - 15), "...(9901 bytes)") << deep_shown;
  EXPECT_LT(deep_shown.size(), 1100u);
}

TEST(ShippedFailureText, TheSdksOwnWordsAsTheyAreTheServicesQuotesByTheirShape) {
  const Row rows[] = {
      // The service's message: as ShippedMessage shows it.
      {R"({"header":{"name":"TaskFailed","status":40000001,"status_text":"Fq1"},"payload":{"error":"Fq2"}})",
       R"({"header":{"name":"TaskFailed","status":40000001,"status_text":"<3 bytes>"},)"
       R"("payload":{"<name, 5 bytes>":"<3 bytes>"}})"},
      // The SDK's own failure texts, as they are (credential forms hidden).
      {"Socket has been closed gracefully!", "Socket has been closed gracefully!"},
      {"recv websocket frame failed socket may closed", "recv websocket frame failed socket may closed"},
      {"ERROR: Could not parse WebSocket url: ws://h:99999/x?token=abc",
       "ERROR: Could not parse WebSocket url: ws://h:99999/x?token=<hidden>"},
      {"Json reader fail", "Json reader fail"},
      // The message a converter's failure quotes: whole, cut, or not JSON.
      {R"(name of Json invalid resp={"header":{"name":"Fq1","status":20000000,"status_text":"Fq2"},"payload":{"said":"Fq3"}})",
       R"(name of Json invalid resp={"header":{"name":"<3 bytes>","status":20000000,"status_text":"<3 bytes>"},)"
       R"("payload":{"<name, 4 bytes>":"<3 bytes>"}})"},
      {R"(Json invalid ..  resp={"header":{"status_text":"Fq1 Fq2","loc":[58.7654321,11.98)"
       R"(...(900 bytes))",
       R"(Json invalid ..  resp={"header":{"status_text":"<7 bytes>","<name, 3 bytes>":"<array, 2 items or more>")"
       R"(...(900 bytes))"},
      {R"(Json invalid resp={"payload":{"said":"Fq1 and Fq...(900 bytes))",
       R"(Json invalid resp={"payload":{"<name, 4 bytes>":"<10 bytes or more>"...(900 bytes))"},
      {"status of Json invalid resp=Fq1 Fq2 4242", "status of Json invalid resp=<12 bytes>"},
      {"status of Json invalid resp=Fq1 Fq2...(900 bytes)", "status of Json invalid resp=<900 bytes>"},
      {R"(line : 243convertResult Json convert fail resp={"header":{"name":7},"said":[Fq1)",
       "line : 243convertResult Json convert fail resp=<32 bytes>"},
      // The upgrade answer's status line a connection failure quotes.
      {" Got bad status host=127.0.0.1 line=HTTP/1.1 403 Fq1 Forbidden",
       " Got bad status host=127.0.0.1 line=HTTP/1.1 403 <13 bytes>"},
      {" Got bad status host=127.0.0.1 line=HTTP/1.1 101 Fq1 Switching bad Sec-WebSocket-Accept",
       " Got bad status host=127.0.0.1 line=HTTP/1.1 101 <13 bytes> bad Sec-WebSocket-Accept"},
      {" Got bad status host=h line=HTTP/1.1 101 Fq1 missing Upgrade/Connection header",
       " Got bad status host=h line=HTTP/1.1 101 <3 bytes> missing Upgrade/Connection header"},
      {" SSL_read first line error read line=Fq1 4242 xxxx", " SSL_read first line error read line=<13 bytes>"},
  };
  for (const Row& row : rows) {
    const std::string shown = orv::ShippedFailureText(row.text);
    EXPECT_EQ(shown, row.shown) << row.text;
    ExpectNoPlanted(shown);
  }
}

TEST(ShippedStatusLine, VersionAndCodeTheRestByItsLength) {
  const Row rows[] = {
      {"HTTP/1.1 403 Forbidden", "HTTP/1.1 403 <9 bytes>"},
      {"HTTP/1.1 101", "HTTP/1.1 101"},
      {"HTTP/1.1 101 ", "HTTP/1.1 101"},
      {"HTTP/1.0 500 Fq1\\r\\n", "HTTP/1.0 500 <7 bytes>"},
      {"HTTP/1.1 4030 x", "<15 bytes>"},
      {"HTTP/1.1 40", "<11 bytes>"},
      {"HTTP/x.1 403 x", "<14 bytes>"},
      {"Fq1 403 Forbidden", "<17 bytes>"},
      {"", "<0 bytes>"},
  };
  for (const Row& row : rows) EXPECT_EQ(orv::ShippedStatusLine(row.text), row.shown) << row.text;
}

TEST(ShippedId, AnIdentifiersFormAsItIsAnyOtherByItsLength) {
  EXPECT_EQ(orv::ShippedId("0a1b2c3d4e5f60718293a4b5c6d7e8f9"), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_EQ(orv::ShippedId("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(orv::ShippedId("13812345678"), "<11 bytes>");
  EXPECT_EQ(orv::ShippedId("0a1b2c3d-4e5f60718293a4b5c6d7e8f9"), "<33 bytes>");
  // Hexadecimal digits alone, of no identifier's length.
  EXPECT_EQ(orv::ShippedId("0a1b2c3d4e5f60718293a4b5c6d7e8f9a"), "<33 bytes>");
  EXPECT_EQ(orv::ShippedId("0a1b2c3d4e5f60718293a4b5c6d7e8f9a1b2c3d4"), "<40 bytes>");
  EXPECT_EQ(orv::ShippedId("0a1b2c3d4e5f60718293a4b5c6d7e8f9a1b2"), "<36 bytes>");
  EXPECT_EQ(orv::ShippedId("0a1b2c3d4e5f60718293a4b5c6d7e8fZ"), "<32 bytes>");
  EXPECT_EQ(orv::ShippedId(""), "<0 bytes>");
}

// LoggablePeerText at the warning level and above is the message form.
TEST(ShippedMessage, IsWhatPeerTextLinesAtTheWarningLevelAndAboveShow) {
  const std::string message = R"({"header":{"name":"TaskFailed","status_text":"Fq1"},"payload":{"loc":[58.7654321]}})";
  for (int level : {kLogLevelWarning, kLogLevelError}) {
    EXPECT_EQ(orv::LoggablePeerText(message, level), orv::ShippedMessage(message));
    EXPECT_EQ(orv::LoggablePeerText("Fq1 closed", level), "<10 bytes, not JSON>");
  }
  EXPECT_NE(orv::LoggablePeerText(message, kLogLevelInfo).find("Fq1"), std::string::npos);
}

}  // namespace
