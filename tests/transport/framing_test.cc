// Framing, URL and upgrade-response checks that need no peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "transport/exception.h"
#include "transport/kiv_codes.h"
#include "transport/websocket_tcp.h"
#include "transport/frames.h"
#include "transport/utf8.h"
#include "transport/ws_frame.h"

namespace {

using orv::test::Hex;
using orv::test::ServerFrame;
using orv::test::Text;
using transport::FrameLimits;
using transport::FrameOutcome;
using transport::MessageAssembly;
using transport::WsFrameHeader;

// Serves bytes to the frame reader and records the control frames it sends.
class FakeIo : public transport::FrameIo {
 public:
  struct Sent {
    int opcode;
    std::vector<uint8_t> payload;
  };

  // Appends to what is already queued, so several frames lie back to back as they would on a
  // stream.
  void Add(const std::vector<uint8_t>& bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }

  // Serves all n bytes or none: when fewer remain it answers -1 and leaves the position alone.
  // That answer is what ends ReadAll once the frames run out. The subtraction cannot wrap, because
  // pos_ grows only by amounts that passed this check.
  int ReadFully(uint8_t* buffer, size_t n) override {
    if (n > in_.size() - pos_) return -1;
    std::memcpy(buffer, in_.data() + pos_, n);
    pos_ += n;
    return 0;
  }
  int SendControl(int opcode, const uint8_t* payload, size_t n) override {
    // The payload is copied, so a test can inspect it after the reader's own buffer is gone.
    sent.push_back({opcode, std::vector<uint8_t>(payload, payload + n)});
    return static_cast<int>(n);
  }
  // Lets a test prove that a refused payload was left unread.
  size_t consumed() const { return pos_; }

  std::vector<Sent> sent;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

// Reads frames until the input ends; collects the completed messages.
struct ReadAll {
  std::vector<util::WebsocketFrame> messages;
  int lastResult = 0;

  // One assembly lives across all rounds, so fragments can join, while header, close and outcome
  // are fresh for each frame. The loop leaves only on a nonzero result, which both the end of the
  // input and a refused frame give. Tests therefore look at io.sent to tell the two apart.
  ReadAll(FakeIo& io, const FrameLimits& limits = FrameLimits()) {
    MessageAssembly assembly;
    for (;;) {
      WsFrameHeader header;
      util::WebsocketFrame close;
      FrameOutcome outcome;
      lastResult = transport::ReadFrame(io, limits, header, assembly, close, outcome);
      if (lastResult != 0) return;
      if (outcome == FrameOutcome::kDataMessage) {
        messages.push_back(assembly.message);
        // Starts the next message from an empty frame; otherwise its payload would follow the one
        // just stored.
        assembly.message = util::WebsocketFrame();
      } else if (outcome == FrameOutcome::kCloseMessage) {
        // A close arrives in its own object, so storing it leaves a half-assembled data message
        // untouched.
        messages.push_back(close);
      }
    }
  }
};

TEST(UrlTest, ParsesTheAcceptedForms) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  };
  // The path is expected without its leading slash, and a missing port follows the scheme: 443 for
  // wss and https, 80 for ws. In the sixth case the space ends the path, so " tail" is dropped
  // while the query stays.
  const Case cases[] = {
      {"wss://host/path", "wss", "host", 443, "path"},
      {"ws://host/path", "ws", "host", 80, "path"},
      {"ws://host:8080", "ws", "host", 8080, ""},
      {"wss://host:8443/x", "wss", "host", 8443, "x"},
      {"https://kiv.example.com", "https", "kiv.example.com", 443, ""},
      {"ws://127.0.0.1:9/a/b?c=d tail", "ws", "127.0.0.1", 9, "a/b?c=d"},
      {"ws://h/", "ws", "h", 80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    transport::WebSocketUrl u = transport::parseWebSocketUrl(c.url);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
}

TEST(UrlTest, RefusesOtherFormsWithTheirCode) {
  // One character more than the longest host accepted at the end of this test, so the two checks
  // pin the limit from both sides.
  const std::string longHost(258, 'a');
  const std::string longPath(2048, 'p');
  // The port cases differ in kind: letters only, a number above 65535, digits followed by a
  // letter, and a colon with nothing after it. The carriage return in a host matters because the
  // host is later written into a request header line.
  const std::string bad[] = {"host/path",        "ws://",        "ws:/host",       "ws://" + longHost,
                             "ws://h:abc/x",     "ws://h:70000", "ws://h:80x",     "schemetoolong://h",
                             "ws://h/" + longPath, "ws://a\rb/x", "ws://h:/x",     ""};
  for (const auto& url : bad) {
    SCOPED_TRACE(url);
    try {
      transport::parseWebSocketUrl(url);
      // Reached only when the parser returned normally, so a URL that is wrongly accepted fails
      // the test instead of passing unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.code(), transport::kKivErrBadUrl);
      EXPECT_EQ(std::string(e.what()), "ERROR: Could not parse WebSocket url: " + url);
    }
  }
  // The 257-character host is the longest that fits.
  EXPECT_EQ(transport::parseWebSocketUrl("ws://" + std::string(257, 'a')).host.size(), 257u);
}

TEST(UpgradeRequestTest, HostLineAndTokenHeaderByUrl) {
  struct Case {
    const char* url;
    const char* token;
    const char* requestLine;
    const char* hostLine;
    const char* tokenLine;
  };
  // The Host line keeps the port for wss even when it is the default 443, but leaves out port 80
  // for ws. An empty token still produces its header, with an empty value.
  const Case cases[] = {
      {"wss://host/path", "t0k", "GET /path HTTP/1.1\r\n", "Host: host:443\r\n", "X-KIV-Token: t0k\r\n"},
      {"ws://host/path", "t0k", "GET /path HTTP/1.1\r\n", "Host: host\r\n", "X-KIV-Token: t0k\r\n"},
      {"ws://host:8080", "", "GET / HTTP/1.1\r\n", "Host: host:8080\r\n", "X-KIV-Token: \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string r = transport::BuildUpgradeRequest(transport::parseWebSocketUrl(c.url), "KEY", c.token);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(r.rfind(c.requestLine, 0), 0u);
    EXPECT_NE(r.find(c.hostLine), std::string::npos);
    EXPECT_NE(r.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: KEY\r\n"
                     "Sec-WebSocket-Version: 13\r\n"),
              std::string::npos);
    // The token header must be the last one: the tail compared is that line plus the two
    // characters of the closing empty line. For the empty token this is 15 + 2 = 17 characters.
    EXPECT_EQ(r.substr(r.size() - std::strlen(c.tokenLine) - 2), std::string(c.tokenLine) + "\r\n");
  }
}

TEST(ExceptionTest, KeepsTextAndCodeThroughCopyAndRethrow) {
  try {
    try {
      // Catching by value and throwing the local object again makes new exception objects, so text
      // and code must survive the end of the earlier ones.
      throw util::ExceptionWithString("Json reader fail", 10000031);
    } catch (util::ExceptionWithString e) {
      throw e;
    }
  } catch (const util::ExceptionWithString& e) {
    EXPECT_STREQ(e.what(), "Json reader fail");
    EXPECT_EQ(e.code(), 10000031);
  }
}

TEST(FrameWriterTest, LengthCodesAndMaskingByPayloadSize) {
  struct Case {
    size_t n;
    int lengthCode;
    size_t headerSize;
  };
  // Sizes also around the wide masking steps and their tails.
  const Case cases[] = {{0, 0, 6},       {125, 125, 6},     {126, 126, 8},    {255, 126, 8},
                        {257, 126, 8},   {4099, 126, 8},    {65535, 126, 8},  {65536, 127, 14}};
  const uint8_t key[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<uint8_t> payload(c.n);
    // Neighbouring bytes differ, so payload that was shifted or masked with the wrong key byte
    // does not compare equal.
    for (size_t i = 0; i < c.n; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> frame;
    transport::BuildClientFrame(transport::kOpBinary, payload.data(), c.n, key, frame);
    ASSERT_EQ(frame.size(), c.headerSize + c.n);
    EXPECT_EQ(transport::ClientFrameHeaderSize(c.n), c.headerSize);
    EXPECT_EQ(frame[0], 0x82);  // FIN, binary
    EXPECT_EQ(frame[1] & 0x80, 0x80);
    EXPECT_EQ(frame[1] & 0x7f, c.lengthCode);
    uint64_t declared = static_cast<uint64_t>(c.lengthCode);
    // The extended length is big-endian: for 257 both bytes are 1, and (1 << 8) | 1 gives 257
    // again.
    if (c.lengthCode == 126) declared = (frame[2] << 8) | frame[3];
    if (c.lengthCode == 127) {
      declared = 0;
      for (int i = 0; i < 8; ++i) declared = (declared << 8) | frame[2 + i];
    }
    EXPECT_EQ(declared, c.n);
    // The key is the last part of the header, so counting back four bytes finds it for every
    // length form.
    const uint8_t* k = frame.data() + c.headerSize - 4;
    EXPECT_EQ(0, std::memcmp(k, key, 4));
    bool same = true;
    // XOR with the same key undoes the masking. The results are gathered in one flag, so a broken
    // frame of 65536 bytes gives one failure instead of thousands.
    for (size_t i = 0; i < c.n; ++i) same &= (frame[c.headerSize + i] ^ key[i & 3]) == payload[i];
    EXPECT_TRUE(same);
  }
}

TEST(FrameReaderTest, DecodesAllLengthEncodings) {
  // Covers both ends of each length form: up to 125 in the second byte, 126 to 65535 in two more
  // bytes, and 65536 upwards in eight. The default limits must let 200000 bytes through.
  for (size_t n : {size_t{0}, size_t{5}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(n);
    std::string payload(n, 'x');
    // A repeating alphabet instead of a single letter makes a payload read from the wrong offset
    // visible.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    FakeIo io;
    io.Add(ServerFrame(true, transport::kOpBinary, payload));
    ReadAll r(io);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].opcode, transport::kOpBinary);
    EXPECT_EQ(Text(r.messages[0].payload), payload);
    EXPECT_TRUE(io.sent.empty());
  }
}

TEST(FrameReaderTest, AssemblesFragmentsAndAnswersPingsBetweenThem) {
  FakeIo io;
  // Control frames may come between the fragments of a message, and their payloads must not enter
  // it: "He", "ll" and "o" have to join to "Hello" without "p1" or "ignored".
  io.Add(ServerFrame(false, transport::kOpText, "He"));
  io.Add(ServerFrame(true, transport::kOpPing, "p1"));
  io.Add(ServerFrame(false, transport::kOpContinuation, "ll"));
  io.Add(ServerFrame(true, transport::kOpPong, "ignored"));
  io.Add(ServerFrame(true, transport::kOpPing, ""));
  io.Add(ServerFrame(true, transport::kOpContinuation, "o"));
  // A message whose first fragment is empty keeps that fragment's opcode.
  io.Add(ServerFrame(false, transport::kOpBinary, ""));
  // These bytes come under the continuation opcode while the payload is still empty. A reader that
  // took an empty payload to mean that no message is open would refuse this frame or lose the
  // binary opcode.
  io.Add(ServerFrame(true, transport::kOpContinuation, "abc"));
  ReadAll r(io);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].opcode, transport::kOpText);
  EXPECT_EQ(Text(r.messages[0].payload), "Hello");
  EXPECT_EQ(r.messages[1].opcode, transport::kOpBinary);
  EXPECT_EQ(Text(r.messages[1].payload), "abc");
  // Two pings give two pongs, in order and with the ping's payload, even when that is empty. The
  // server's own pong gets no answer.
  ASSERT_EQ(io.sent.size(), 2u);
  EXPECT_EQ(io.sent[0].opcode, transport::kOpPong);
  EXPECT_EQ(Text(io.sent[0].payload), "p1");
  EXPECT_EQ(io.sent[1].opcode, transport::kOpPong);
  EXPECT_TRUE(io.sent[1].payload.empty());
}

TEST(FrameReaderTest, CloseFramesGiveTheirStatusAndAreAnswered) {
  struct Case {
    std::string payload;
    int status;
    std::string reason;
    std::string echoed;
  };
  // The first two bytes are the status, high byte first: 0x03e8 is 1000 and 0x0fa1 is 4001. The
  // reason is appended separately because "\xe8abc" would be read as one long hex escape. A close
  // without a body is reported as 1005, but that number is not sent back: the echo is empty too.
  const Case cases[] = {
      {std::string("\x03\xe8", 2) + "abc", 1000, "abc", std::string("\x03\xe8", 2)},
      {"", 1005, "", ""},
      {std::string("\x0f\xa1", 2), 4001, "", std::string("\x0f\xa1", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeIo io;
    io.Add(ServerFrame(false, transport::kOpText, "par"));
    io.Add(ServerFrame(true, transport::kOpClose, c.payload));
    io.Add(ServerFrame(true, transport::kOpContinuation, "t"));
    ReadAll r(io);
    // Messages are listed in the order they complete, so the close comes first although the text
    // message was begun before it.
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].opcode, transport::kOpClose);
    EXPECT_EQ(r.messages[0].closeStatus, c.status);
    EXPECT_EQ(Text(r.messages[0].payload), c.reason);
    // The data message in progress goes on after the close.
    EXPECT_EQ(Text(r.messages[1].payload), "part");
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].opcode, transport::kOpClose);
    EXPECT_EQ(Text(io.sent[0].payload), c.echoed);
  }
}

// Byte strings written as C literals; each case's verdict is the same in one
// piece, split in two at every byte, fed a byte at a time, and at every
// offset within runs of ASCII long enough to take the word-at-a-time path.
struct Utf8Case {
  const char* what;
  std::string bytes;
  bool valid;
};

// The case that holds a zero byte gives its length, 1 + 2 + 3 + 4 = 10, because a string made from
// a plain literal would stop at that zero and test nothing. The literal "\xc3" "a" is split so
// that the letter is not taken as another hex digit.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true},
    {"ascii", "{\"a\":1}", true},
    {"two bytes", "\xc3\xa9", true},
    {"three bytes", "\xe2\x82\xac", true},
    {"four bytes", "\xf0\x9f\x98\x80", true},
    {"lowest of each length", std::string("\x00\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", 10), true},
    {"highest of each length", "\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", true},
    {"just outside the surrogates", "\xed\x9f\xbf\xee\x80\x80", true},
    {"mixed text", "ok \xe4\xbd\xa0\xe5\xa5\xbd \xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb5!", true},
    {"lone continuation", "\x80", false},
    {"C0 lead", "\xc0\xaf", false},
    {"C1 lead", "\xc1\xbf", false},
    {"overlong three bytes", "\xe0\x80\xaf", false},
    {"overlong three bytes at the edge", "\xe0\x9f\xbf", false},
    {"overlong four bytes", "\xf0\x80\x80\xaf", false},
    {"overlong four bytes at the edge", "\xf0\x8f\xbf\xbf", false},
    {"first surrogate", "\xed\xa0\x80", false},
    {"last surrogate", "\xed\xbf\xbf", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false},
    {"F5 lead", "\xf5\x80\x80\x80", false},
    {"FF", "\xff", false},
    {"lead without continuation", "\xc3" "a", false},
    {"third byte not a continuation", "\xe2\x82\x28", false},
    {"fourth byte not a continuation", "\xf0\x9f\x98\x28", false},
    {"cut at the end (two of three)", "\xe2\x82", false},
    {"cut at the end (three of four)", "\xf0\x9f\x98", false},
    {"extra continuation", "\xc3\xa9\xa9", false},
};

// Feeds the text to one validator in pieces that end at the given cuts. The cuts must ascend and
// stay within the text, or the unsigned piece length would wrap.
bool FedInPieces(const std::string& text, const std::vector<size_t>& cuts) {
  transport::Utf8Validator v;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t from = 0;
  bool ok = true;
  for (size_t cut : cuts) {
    // Feed stands to the left of && so that it runs for every piece, even after one has failed,
    // while ok, once false, stays false.
    ok = v.Feed(p + from, cut - from) && ok;
    from = cut;
  }
  ok = v.Feed(p + from, text.size() - from) && ok;
  // Complete is needed besides the pieces: a text that ends after two bytes of a three-byte
  // character breaks no rule until it is known that nothing follows.
  return ok && v.Complete();
}

TEST(Utf8Test, VerdictDoesNotDependOnHowTheTextIsCut) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.what);
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(transport::IsValidUtf8(p, c.bytes.size()), c.valid);
    // The cuts 0 and size() are included on purpose: they feed an empty first or last piece, which
    // must not change the verdict.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) EXPECT_EQ(FedInPieces(c.bytes, {cut}), c.valid) << cut;
    std::vector<size_t> everyByte;
    // Cuts start at 1, so each piece is one byte long; a text of zero or one byte gets no cut and
    // is fed whole.
    for (size_t i = 1; i < c.bytes.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(FedInPieces(c.bytes, everyByte), c.valid);
    for (size_t before = 0; before <= 40; ++before) {
      const std::string text = std::string(before, 'a') + c.bytes + std::string(40, 'z');
      // ASCII after a cut-off character leaves it as invalid as the end did.
      EXPECT_EQ(transport::IsValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size()), c.valid)
          << before;
    }
  }
}

// Every piece's verdict, and the end's, on the given path.
std::vector<bool> PieceVerdicts(transport::Utf8Path path, const std::string& text, size_t cut) {
  // The cut must not exceed the text's length. All three answers are kept apart, so a path that
  // notices an error in a later piece than the byte check does is caught even when both refuse the
  // text in the end.
  transport::Utf8Validator v(path);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<bool> verdicts;
  verdicts.push_back(v.Feed(p, cut));
  verdicts.push_back(v.Feed(p + cut, text.size() - cut));
  verdicts.push_back(v.Complete());
  return verdicts;
}

// The vector paths against the byte-at-a-time check: same verdict on the
// whole text, and on each piece when it is cut in two anywhere.
void ExpectPathsAgree(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // The scalar path is only the reference here: this function proves agreement, not correctness.
  // Callers that know the right verdict check it themselves.
  const bool whole = transport::IsValidUtf8(p, text.size(), transport::Utf8Path::kScalar);
  for (transport::Utf8Path path : transport::AvailableUtf8Paths()) {
    if (path == transport::Utf8Path::kScalar) continue;
    // A failed ASSERT leaves this function but not its caller, which has to ask HasFatalFailure if
    // it wants to stop. The bytes are printed in hex because the text may not be printable.
    ASSERT_EQ(transport::IsValidUtf8(p, text.size(), path), whole) << static_cast<int>(path) << " " << Hex({text.begin(), text.end()});
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      ASSERT_EQ(PieceVerdicts(path, text, cut), PieceVerdicts(transport::Utf8Path::kScalar, text, cut))
          << static_cast<int>(path) << " cut " << cut << " " << Hex({text.begin(), text.end()});
    }
  }
}

TEST(Utf8Test, VectorPathsAgreeWithTheByteCheck) {
  // Has to come first and end the test on failure, since back() on an empty list is undefined.
  ASSERT_FALSE(transport::AvailableUtf8Paths().empty());
  EXPECT_EQ(transport::AvailableUtf8Paths().back(), transport::Utf8Path::kScalar);
  // Each table case at every offset across the first blocks of runs of
  // ASCII, of three-byte characters and of four-byte characters, so it meets
  // every block edge and every way a block can cut a character.
  const std::string fillers[] = {"a", "\xe4\xbd\xa0", "\xf0\x9f\x98\x80", "\xc3\xa9"};
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& filler : fillers) {
      // The run reaches at least 140 bytes and is split at 70 or earlier, so no fewer than 70
      // bytes of filler follow the case. The step is one whole filler: with the three-byte one the
      // offsets are 0, 3, 6 and so on up to 69.
      std::string run;
      while (run.size() < 140) run += filler;
      // The run is cut only at a character, so the filler stays valid.
      for (size_t at = 0; at <= 70; at += filler.size()) {
        const std::string text = run.substr(0, at) + c.bytes + run.substr(at);
        // Filler is valid by itself, so the joined text must have the verdict of the case alone. A
        // cut-off character also stays invalid, because each filler begins with a byte that cannot
        // continue it.
        ASSERT_EQ(transport::IsValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size()), c.valid)
            << filler.size() << " at " << at;
        ExpectPathsAgree(text);
      }
    }
  }
  // Random texts: valid characters of every length, then sometimes one
  // byte replaced by a byte that matters (lead bytes at the edges of their
  // ranges, continuations, C0/C1, F5..FF), a byte dropped or a cut end.
  const uint8_t kSpecial[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                              0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  // A fixed seed gives the same texts in every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps by definition. The low bits of such a generator repeat after few
    // steps, and they are what a small modulus like next() % 8 would use, so the lowest eight are
    // shifted away.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    // Lengths run from 64 to 263. The last character is added whole, so a text can end up to three
    // bytes longer than drawn.
    const size_t length = 64 + next() % 200;
    while (text.size() < length) {
      // Of eight kinds, three give one-byte characters, two give two-byte, two give three-byte and
      // one gives four-byte characters, so lengths are mixed within a text.
      const uint32_t kind = next() % 8;
      const uint32_t r = next();
      if (kind < 3) {
        text += static_cast<char>(r % 0x80);
      } else if (kind < 5) {
        // The range is 0x80 to 0x7ff, all the code points that need two bytes. For example 0xe9
        // becomes 0xc3, 0xa9.
        const uint32_t cp = 0x80 + r % (0x800 - 0x80);
        text += static_cast<char>(0xc0 | (cp >> 6));
        text += static_cast<char>(0x80 | (cp & 0x3f));
      } else if (kind < 7) {
        uint32_t cp = 0x800 + r % (0x10000 - 0x800);
        // Surrogates are not valid in UTF-8, so they are moved down by 0x800 to 0xd000 to 0xd7ff,
        // which still take three bytes.
        if (cp >= 0xd800 && cp <= 0xdfff) cp -= 0x800;
        text += static_cast<char>(0xe0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        // The range is 0x10000 to 0x10ffff, the four-byte code points. For example 0x1f600 becomes
        // 0xf0, 0x9f, 0x98, 0x80.
        const uint32_t cp = 0x10000 + r % (0x110000 - 0x10000);
        text += static_cast<char>(0xf0 | (cp >> 18));
        text += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    // A change need not make the text invalid: one letter may replace another's place or a cut may
    // fall between characters. For that reason no verdict is expected here, only that the paths
    // agree. The text has at least 64 bytes, so the modulus is never zero.
    switch (next() % 4) {
      case 0:
        break;  // stays valid
      case 1:
        text[next() % text.size()] = static_cast<char>(kSpecial[next() % sizeof(kSpecial)]);
        break;
      case 2:
        text.erase(next() % text.size(), 1);
        break;
      default:
        // Removes one to three bytes, enough to leave a four-byte character at the end with any of
        // its shorter beginnings.
        text.resize(text.size() - 1 - next() % 3);
        break;
    }
    ExpectPathsAgree(text);
    // Stops at the first text the paths disagree on, rather than reporting up to 1500 of them.
    if (HasFatalFailure()) return;
  }
}

TEST(FrameReaderTest, TextMustBeUtf8AndBinaryIsNeverChecked) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> frames;
    bool delivered;
  };
  const std::string euro = "\xe2\x82\xac";
  // The split character shows that the check carries its state from fragment to fragment: "\xe2"
  // alone is unfinished, not wrong. The last invalid text case shows the other side, where the
  // final fragment ends with a character still open.
  const Case cases[] = {
      {"valid text", {ServerFrame(true, transport::kOpText, "price " + euro)}, true},
      {"character split over fragments",
       {ServerFrame(false, transport::kOpText, "\xe2"), ServerFrame(false, transport::kOpContinuation, "\x82"),
        ServerFrame(true, transport::kOpContinuation, "\xac")},
       true},
      {"four-byte character ends the message", {ServerFrame(true, transport::kOpText, "x\xf0\x9f\x98\x80")}, true},
      {"invalid text", {ServerFrame(true, transport::kOpText, "bad \xc0\xaf")}, false},
      {"surrogate", {ServerFrame(true, transport::kOpText, "\xed\xa0\x80")}, false},
      {"later fragment breaks the character",
       {ServerFrame(false, transport::kOpText, "\xe2\x82"), ServerFrame(true, transport::kOpContinuation, "(")},
       false},
      {"last fragment leaves a character open",
       {ServerFrame(false, transport::kOpText, "ok"), ServerFrame(true, transport::kOpContinuation, "\xe2\x82")},
       false},
      {"binary is not text", {ServerFrame(true, transport::kOpBinary, "\xc0\xaf\xff")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeIo io;
    for (const auto& f : c.frames) io.Add(f);
    ReadAll r(io);
    if (c.delivered) {
      ASSERT_EQ(r.messages.size(), 1u);
      // The delivered cases also end with a failed read, so an empty list of sent frames is what
      // shows that nothing was refused.
      EXPECT_TRUE(io.sent.empty());
      continue;
    }
    // Running out of input gives -1 as well; the Close frame checked below is what proves that the
    // text was refused.
    EXPECT_EQ(r.lastResult, -1);
    EXPECT_TRUE(r.messages.empty());
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].opcode, transport::kOpClose);
    EXPECT_EQ(Text(io.sent[0].payload), std::string("\x03\xef", 2));  // 1007
  }
}

TEST(FrameReaderTest, ServerCloseStatusAndReasonDecideTheAnswer) {
  auto status = [](int code) {
    // Braces build a string of exactly two characters, high byte first, so status(0) is two zero
    // bytes and not an empty body. For 1002 they are 0x03 and 0xea.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  };
  struct Case {
    std::string payload;
    int answered;  // the status of our Close; 0: one without a body
    bool handedOn;
  };
  // A one-byte body cannot hold a status and is answered with 1002, as are 1004, 1005, 1006, 1015
  // and the numbers just outside the accepted ranges. A reason that is not UTF-8 is answered with
  // 1007 instead. The last case fills a control frame to its limit: 2 + 123 = 125 bytes.
  const Case cases[] = {
      {status(1000) + "bye", 1000, true},        {status(1003), 1003, true},
      {status(1007), 1007, true},                {status(1014), 1014, true},
      {status(3000), 3000, true},                {status(4999) + "why", 4999, true},
      {"", 0, true},                             {std::string(1, '\x03'), 1002, false},
      {status(1004), 1002, false},               {status(1005), 1002, false},
      {status(1006), 1002, false},               {status(1015), 1002, false},
      {status(999), 1002, false},                {status(2999), 1002, false},
      {status(5000), 1002, false},               {status(0), 1002, false},
      {status(1000) + "\xc3\xa9t\xc3\xa9", 1000, true},
      {status(1000) + "\xff", 1007, false},      {status(1000) + "\xe2\x82", 1007, false},
      {status(1000) + std::string(123, 'r'), 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(std::vector<uint8_t>(c.payload.begin(), c.payload.end())));
    FakeIo io;
    io.Add(ServerFrame(true, transport::kOpClose, c.payload));
    ReadAll r(io);
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].opcode, transport::kOpClose);
    if (c.answered == 0) {
      EXPECT_TRUE(io.sent[0].payload.empty());
    } else {
      ASSERT_EQ(io.sent[0].payload.size(), 2u);
      EXPECT_EQ((io.sent[0].payload[0] << 8) | io.sent[0].payload[1], c.answered);
    }
    if (c.handedOn) {
      ASSERT_EQ(r.messages.size(), 1u);
      // An accepted status is both echoed and reported, so one expected number serves for both.
      // Without a body the answer carries no status, yet the caller still gets kCloseNoStatus.
      EXPECT_EQ(r.messages[0].closeStatus, c.payload.size() >= 2 ? c.answered : transport::kCloseNoStatus);
      EXPECT_EQ(Text(r.messages[0].payload), c.payload.size() >= 2 ? c.payload.substr(2) : "");
    } else {
      EXPECT_EQ(r.lastResult, -1);
      EXPECT_TRUE(r.messages.empty());
    }
  }
}

TEST(FrameReaderTest, ProtocolBreachesFailTheConnectionWithTheirCode) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> frames;
    int status;
  };
  // Neither this frame nor the next brings any payload, so a 1009 answer shows that the declared
  // length alone was judged. Trying to read the payload first would end as a plain read failure
  // without a Close.
  std::vector<uint8_t> huge = {0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0};  // 2^40 bytes declared
  // The length is 2^63 + 1; held in a signed 64-bit number it would be negative and slip under an
  // upper limit.
  std::vector<uint8_t> msb = {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1};
  // Each case breaks one rule, so the status can be traced to it. The long ping has 126 bytes, one
  // more than a control frame may carry, and the reserved bit 0x40 is passed through ServerFrame's
  // last argument.
  const Case cases[] = {
      {"masked server frame", {ServerFrame(true, transport::kOpText, "hi", true)}, 1002},
      {"reserved opcode", {ServerFrame(true, 3, "x")}, 1002},
      {"reserved control opcode", {ServerFrame(true, 11, "")}, 1002},
      {"reserved bit", {ServerFrame(true, transport::kOpText, "x", false, 0x40)}, 1002},
      {"continuation first", {ServerFrame(true, transport::kOpContinuation, "x")}, 1002},
      {"text inside fragments",
       {ServerFrame(false, transport::kOpText, "a"), ServerFrame(true, transport::kOpText, "b")},
       1002},
      {"fragmented ping", {ServerFrame(false, transport::kOpPing, "")}, 1002},
      {"long ping", {ServerFrame(true, transport::kOpPing, std::string(126, 'p'))}, 1002},
      {"frame above the limit", {huge}, 1009},
      {"64-bit length with the top bit", {msb}, 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeIo io;
    for (const auto& f : c.frames) io.Add(f);
    ReadAll r(io);
    EXPECT_EQ(r.lastResult, -1);
    EXPECT_TRUE(r.messages.empty());
    // One Close and no more: the reader must not go on to answer later frames after it has failed
    // the connection.
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].opcode, transport::kOpClose);
    ASSERT_EQ(io.sent[0].payload.size(), 2u);
    EXPECT_EQ((io.sent[0].payload[0] << 8) | io.sent[0].payload[1], c.status);
  }
}

TEST(FrameReaderTest, BoundsTheAssembledMessageAndNeverReadsAnOversizedPayload) {
  FrameLimits limits;
  limits.maxFrame = 8;
  limits.maxMessage = 10;
  FakeIo io;
  io.Add(ServerFrame(true, transport::kOpText, "12345678"));  // at the frame limit: fine
  io.Add(ServerFrame(false, transport::kOpText, "123456"));
  // Both fragments have 6 bytes and pass the frame limit of 8, so only the message limit of 10 can
  // refuse the second one.
  io.Add(ServerFrame(true, transport::kOpContinuation, "123456"));  // 12 > 10
  ReadAll r(io, limits);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.lastResult, -1);
  ASSERT_EQ(io.sent.size(), 1u);
  // 0x03f1 is 1009, the same status that a single oversized frame gets.
  EXPECT_EQ(Text(io.sent[0].payload), std::string("\x03\xf1", 2));
  // The oversized fragment's payload was never read.
  EXPECT_EQ(io.consumed(), 10u + 8u + 2u);
}

TEST(FrameReaderTest, TruncatedInputIsAReadFailure) {
  std::vector<uint8_t> frame = ServerFrame(true, transport::kOpBinary, std::string(300, 'z'));
  // The frame has 4 header bytes and 300 of payload. The cuts end it inside the first two bytes,
  // inside the extended length, inside the payload, and one byte before the end at 303.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{100}, frame.size() - 1}) {
    SCOPED_TRACE(cut);
    FakeIo io;
    io.Add(std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(cut)));
    ReadAll r(io);
    EXPECT_EQ(r.lastResult, -1);
    EXPECT_TRUE(r.messages.empty());
    // A broken-off stream is not a protocol breach, so no Close is sent; this sets it apart from
    // the refused frames.
    EXPECT_TRUE(io.sent.empty());
  }
}

// Each header passed in must bring its own line end; the one added here forms the empty line that
// ends the response.
std::string Response(const std::string& status, const std::string& headers) {
  return status + "\r\n" + headers + "\r\n";
}

TEST(UpgradeResponseTest, ChecksStatusAcceptUpgradeAndConnection) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = transport::ComputeAcceptKey(key);
  ASSERT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // the RFC's own example
  using V = transport::UpgradeResponseReader::Verdict;
  struct Case {
    std::string response;
    V verdict;
  };
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n";
  // The second case holds the allowed variations: other letter case in names and values, "upgrade"
  // as one item of a list, and spaces around the accept value. Each later case has a single
  // defect, and a missing accept header gets the same verdict as a wrong one.
  const Case cases[] = {
      {Response("HTTP/1.1 101 Switching Protocols", good), V::kOk},
      {Response("HTTP/1.1 101 OK",
                "upgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\nsec-websocket-accept:  " + accept + " \r\n"),
       V::kOk},
      {Response("HTTP/1.1 403 Forbidden", good), V::kBadStatus},
      {Response("HTTP/1.0 101 x", good), V::kBadStatus},
      {Response("HTTP/1.1 101 x", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n"),
       V::kBadAccept},
      {Response("HTTP/1.1 101 x", "Upgrade: websocket\r\nConnection: Upgrade\r\n"), V::kBadAccept},
      {Response("HTTP/1.1 101 x", "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n"),
       V::kBadUpgrade},
      {Response("HTTP/1.1 101 x", "Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n"),
       V::kBadUpgrade},
      {Response("HTTP/1.1 101 x", "Upgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\n"),
       V::kBadConnection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    transport::UpgradeResponseReader reader;
    size_t fed = 0;
    // Feeding byte by byte and stopping at the first change of state shows exactly where the
    // reader finishes. Bytes after the empty line may already belong to the first frame, so they
    // must be left alone.
    for (char ch : c.response) {
      ++fed;
      if (reader.Feed(static_cast<uint8_t>(ch)) != transport::UpgradeResponseReader::State::kNeedMore) break;
    }
    // Even a 403 response is read to its end and reaches kDone; its status is judged only by
    // Check.
    ASSERT_EQ(reader.state(), transport::UpgradeResponseReader::State::kDone);
    EXPECT_EQ(fed, c.response.size());  // never reads past the empty line
    EXPECT_EQ(reader.Check(key), c.verdict);
  }
}

TEST(UpgradeResponseTest, RefusesOverlongLinesAndEndlessHeaders) {
  struct Case {
    const char* what;
    std::string input;
  };
  // Each of the 200 lines is only 8 bytes long and no empty line follows, so this input has to be
  // refused for the amount of headers and not for the length of a line.
  std::string many = "HTTP/1.1 101 x\r\n";
  for (int i = 0; i < 200; ++i) many += "X-A: b\r\n";
  const Case cases[] = {
      {"status line", "HTTP/1.1 101 " + std::string(300, 'x') + "\r\n"},
      {"header line", "HTTP/1.1 101 x\r\nX-Long: " + std::string(10000, 'y') + "\r\n"},
      {"too many headers", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport::UpgradeResponseReader reader;
    for (char ch : c.input) {
      // Without this stop the rest of the input would be fed to a reader that has already given
      // its result.
      if (reader.Feed(static_cast<uint8_t>(ch)) != transport::UpgradeResponseReader::State::kNeedMore) break;
    }
    EXPECT_EQ(reader.state(), transport::UpgradeResponseReader::State::kBadLine);
  }
}

TEST(RandomTest, KeysAreFreshAndWellFormed) {
  std::string a = transport::NewWebSocketKey();
  std::string b = transport::NewWebSocketKey();
  // A WebSocket key is 16 random bytes in Base64: six groups of four characters, padding included,
  // make 24.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
}

}  // namespace
