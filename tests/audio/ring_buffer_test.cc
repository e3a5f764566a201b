/*
 * Exercises a byte ring that holds 16-bit samples, checking each call's return value together with
 * the fill level, the read position and the log lines it leaves. WriteShort and ReadShort count
 * samples, while Init, Write, Discard and GetFilledSize count bytes, so the figures differ by a
 * factor of two. The read position advances by one for every 32 bytes consumed. Each test builds
 * its own ring and must Init it before data can pass; the last one shares a ring between a writing
 * and a reading thread.
 */
#include "audio/ring_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using orv::RingBuffer;
using orv::test::LogCapture;

std::vector<int16_t> Ramp(int count, int start) {
  std::vector<int16_t> out(static_cast<size_t>(count));
  // The sum is narrowed to 16 bits, so long ramps wrap: 32768 becomes -32768. Comparisons still
  // hold because both sides come from the same formula.
  for (int i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<int16_t>(start + i);
  return out;
}

TEST(RingBufferTest, InitRefusesSizesThatCannotHoldAudio) {
  RingBuffer ring;
  EXPECT_EQ(ring.Init(0), orv::kRingBufferErrAlloc);
  EXPECT_EQ(ring.Init(-640), orv::kRingBufferErrAlloc);
  EXPECT_EQ(ring.GetSize(), 0);
  int16_t sample = 0;
  EXPECT_EQ(ring.WriteShort(&sample, 1), 0);
  // A refused Init leaves the object usable, so a later valid size succeeds on the same ring.
  EXPECT_EQ(ring.Init(640), 0);
  EXPECT_EQ(ring.GetSize(), 640);
}

TEST(RingBufferTest, FramesAdvanceTheConsumedCounterAndKeepTheirBytes) {
  RingBuffer ring;
  ASSERT_EQ(ring.Init(96000), 0);
  constexpr int kSamples = 320;  // one 640-byte frame
  for (int frame = 0; frame < 300; ++frame) {  // wraps the ring twice
    const auto in = Ramp(kSamples, frame * kSamples);
    ASSERT_EQ(ring.WriteShort(in.data(), kSamples), kSamples);
    std::vector<int16_t> out(kSamples);
    ASSERT_EQ(ring.ReadShort(out.data(), kSamples), kSamples);
    ASSERT_EQ(out, in) << "frame " << frame;
    // 640 bytes / 32 gives 20 per frame. The counter keeps growing across wraps and reaches 6000
    // after the last frame.
    ASSERT_EQ(ring.GetReadPosition(), 20 * (frame + 1));
  }
  // Bytes are little-endian on every host.
  const uint8_t bytes[] = {0x34, 0x12, 0xff, 0xff};
  ASSERT_EQ(ring.Write(bytes, 4), 4);
  int16_t two[2] = {};
  ASSERT_EQ(ring.ReadShort(two, 2), 2);
  EXPECT_EQ(two[0], 0x1234);
  EXPECT_EQ(two[1], -1);
}

TEST(RingBufferTest, ReadAcrossTheEndWrapsAndLogsIt) {
  RingBuffer ring;
  constexpr int kSize = 2000;
  ASSERT_EQ(ring.Init(kSize), 0);
  // Move both positions to 400 bytes before the end.
  const auto lead = Ramp((kSize - 400) / 2, 0);
  ASSERT_EQ(ring.WriteShort(lead.data(), static_cast<int>(lead.size())), static_cast<int>(lead.size()));
  std::vector<int16_t> sink(lead.size());
  ASSERT_EQ(ring.ReadShort(sink.data(), static_cast<int>(sink.size())), static_cast<int>(sink.size()));

  const auto frame = Ramp(320, 1000);
  ASSERT_EQ(ring.WriteShort(frame.data(), 320), 320);
  // Capturing starts after the write, which also crosses the end, so the count below covers the
  // read alone.
  LogCapture capture;
  std::vector<int16_t> out(320);
  ASSERT_EQ(ring.ReadShort(out.data(), 320), 320);
  EXPECT_EQ(out, frame);  // 200 samples from the end, 120 from the start
  EXPECT_EQ(capture.Count("ringbufferReadShort wrap around"), 1u);
  EXPECT_EQ(ring.GetFilledSize(), 0);
}

TEST(RingBufferTest, FullRingReportsFullAndRefusesMore) {
  RingBuffer ring;
  constexpr int kSize = 1280;
  ASSERT_EQ(ring.Init(kSize), 0);
  const auto half = Ramp(320, 0);
  ASSERT_EQ(ring.WriteShort(half.data(), 320), 320);
  ASSERT_EQ(ring.WriteShort(half.data(), 320), 320);
  // Both positions are equal now; the ring is full, not empty.
  EXPECT_EQ(ring.GetFilledSize(), kSize);
  LogCapture capture;
  int16_t one = 7;
  EXPECT_EQ(ring.WriteShort(&one, 1), 0);
  EXPECT_TRUE(capture.Contains("ringbuffer full", "Xelt::RingBuffer"));
  std::vector<int16_t> out(640);
  ASSERT_EQ(ring.ReadShort(out.data(), 640), 640);
  EXPECT_EQ(ring.GetFilledSize(), 0);
  EXPECT_EQ(ring.GetReadPosition(), kSize / 32);
  // A count past what the ring can hold is refused before any of its samples
  // are read (the caller's buffer holds one sample here).
  EXPECT_EQ(ring.WriteShort(&one, 1 << 30), 0);
  // 641 samples need 1282 bytes, one sample more than the 1280-byte ring. The ring is empty here,
  // so capacity rather than fill level causes the refusal.
  EXPECT_EQ(ring.WriteShort(&one, kSize / 2 + 1), 0);
  EXPECT_EQ(ring.GetFilledSize(), 0);
}

TEST(RingBufferTest, ShortReadsAndDiscardsChangeNothing) {
  RingBuffer ring;
  ASSERT_EQ(ring.Init(1000), 0);
  const auto data = Ramp(100, 0);  // 200 bytes
  ASSERT_EQ(ring.WriteShort(data.data(), 100), 100);
  std::vector<int16_t> out(101);
  struct Case {
    const char* what;
    int answer;
    int answer_expected;
  };
  LogCapture capture;
  // The calls run while this array is being initialised, in order, so all four answers and their
  // log lines exist before the loop checks them. 101 samples are 202 bytes, just over the 200
  // stored.
  const Case cases[] = {
      {"read more than filled", ring.ReadShort(out.data(), 101), 0},
      {"read nothing", ring.ReadShort(out.data(), 0), 0},
      {"discard more than filled", ring.Discard(201), 0},
      {"discard nothing", ring.Discard(0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.answer_expected) << c.what;
  EXPECT_EQ(capture.Count("illegal input !!!"), 2u);
  EXPECT_EQ(ring.GetFilledSize(), 200);
  EXPECT_EQ(ring.GetReadPosition(), 0);

  // A discard moves the read position like a read and counts whole units.
  EXPECT_EQ(ring.Discard(70), 70);
  EXPECT_TRUE(capture.Contains("discard len 70"));
  // 70 / 32 rounds down to 2.
  EXPECT_EQ(ring.GetReadPosition(), 2);
  // The 130 bytes left are 65 samples, and the first is 35 because the discard dropped 70 / 2
  // samples.
  EXPECT_EQ(ring.ReadShort(out.data(), 65), 65);
  EXPECT_EQ(out[0], 35);
  ring.Reset();
  EXPECT_EQ(ring.GetFilledSize(), 0);
  EXPECT_EQ(ring.GetReadPosition(), 0);
}

TEST(RingBufferTest, ProducerAndConsumerOnTwoThreadsKeepTheStream) {
  RingBuffer ring;
  // Room for three frames makes the ring fill and drain repeatedly, so both threads meet refusals.
  ASSERT_EQ(ring.Init(3 * 640), 0);
  constexpr int kFrames = 2000;
  constexpr int kSamples = 320;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::thread producer([&] {
    // The frame number rises only after a successful write, so a refused frame is built again and
    // retried. The deadline ends the loop even if the reader stalls, which lets join return.
    for (int frame = 0; frame < kFrames && std::chrono::steady_clock::now() < deadline;) {
      const auto in = Ramp(kSamples, frame * kSamples);
      if (ring.WriteShort(in.data(), kSamples) == kSamples) {
        ++frame;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int frames = 0;
  bool intact = true;
  std::vector<int16_t> out(kSamples);
  {
    LogCapture quiet;  // the producer logs every refused write
    while (frames < kFrames && std::chrono::steady_clock::now() < deadline) {
      if (ring.ReadShort(out.data(), kSamples) != kSamples) {
        std::this_thread::yield();
        continue;
      }
      // A mismatch is remembered rather than asserted, since a fatal assertion would return before
      // join and destroying a joinable thread terminates the process.
      intact = intact && out == Ramp(kSamples, frames * kSamples);
      ++frames;
    }
  }
  producer.join();
  EXPECT_EQ(frames, kFrames);
  EXPECT_TRUE(intact);
}

}  // namespace
