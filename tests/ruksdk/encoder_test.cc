/*
 * Encodes synthetic speech with the two Opus encoders of ruksdk, one writing length-prefixed
 * packets and one writing an Ogg stream, and checks the bytes by taking them apart and decoding
 * them with libopus. The helpers run an encoder in the order it needs: settings, Init with a sink
 * callback, Encode frame by frame, Finish, Uninit. Later tests run several streams through one
 * encoder and compare them with those of a new one. The last test covers the linear prediction
 * functions on their own.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ruksdk/corv_opus_encoder.h"
#include "ruksdk/data_encoder.h"
#include "ruksdk/ogg_opus_encoder.h"
#include "support/speech_fixture.h"
#include "support/log_capture.h"

namespace {

using orv::test::Le;
using orv::test::ParseOgg;
using orv::test::SyntheticSpeech;

// Collects encoder output in two forms: calls keeps the boundaries between callbacks, bytes is the
// stream a receiver would see.
struct Sink {
  std::vector<std::string> calls;
  std::string bytes;
  // Static, so that it fits a plain callback pointer; the user argument carries the Sink, which
  // must live as long as the encoder may write to it.
  static int Take(const unsigned char* data, int length, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->calls.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    sink->bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return length;
  }
};

// Writes the samples as little-endian bytes whatever the host's byte order. The step through
// uint16_t keeps the bit pattern of negative samples: -2 becomes 0xfffe and then the bytes fe ff.
std::vector<unsigned char> Bytes(const int16_t* samples, int count) {
  std::vector<unsigned char> out(static_cast<size_t>(count) * 2);
  for (int i = 0; i < count; ++i) {
    out[2 * static_cast<size_t>(i)] = static_cast<unsigned char>(static_cast<uint16_t>(samples[i]) & 0xff);
    out[2 * static_cast<size_t>(i) + 1] = static_cast<unsigned char>(static_cast<uint16_t>(samples[i]) >> 8);
  }
  return out;
}

// Best normalised correlation of `b` against `a` over lags 0..max_lag.
double BestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int max_lag) {
  double best = 0;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    // Compares a[i] with b[i + lag], so lag is the delay of b, and stops where either signal ends.
    for (size_t i = 0; i + static_cast<size_t>(lag) < b.size() && i < a.size(); ++i) {
      const double x = a[i], y = b[i + static_cast<size_t>(lag)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    // Dividing by both energies makes the value independent of loudness, with 1 for equal shapes.
    // Silence is skipped to avoid a division by zero, and as best starts at 0, signals that match
    // only when inverted answer 0.
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// Names are matched without regard to case but otherwise exactly: a trailing space gives -1. Of
// the ids that have names, only 0 and 1 have an encoder to create.
TEST(EncoderTypeTest, NamesAndFactory) {
  struct Case {
    const char* name;
    int id;
  };
  for (const Case& c : {Case{"OPU", 1}, Case{"opus", 0}, Case{"Feat", 3}, Case{"PCM", 2}, Case{"none", 4},
                        Case{"opus ", -1}, Case{"mp3", -1}}) {
    EXPECT_EQ(ruksdk::DataEncoder::TypeFromName(c.name), c.id) << c.name;
  }
  for (int id = 2; id <= 5; ++id) EXPECT_EQ(ruksdk::DataEncoder::Create(id), nullptr) << id;
  for (int id = 0; id <= 1; ++id) {
    ruksdk::DataEncoder* encoder = ruksdk::DataEncoder::Create(id);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->Type(), id);
    ruksdk::DataEncoder::Destroy(&encoder);
  }
  ruksdk::DataEncoder* none = nullptr;
  // Destroy takes the address of the pointer and accepts both a null pointer behind it and a null
  // address.
  ruksdk::DataEncoder::Destroy(&none);
  ruksdk::DataEncoder::Destroy(nullptr);
}

// Encodes `input` frame by frame with the "opu" encoder and checks every
// record with libopus; answers the decoded signal.
std::vector<int16_t> EncodeAndDecodeOpu(int rate, int bitrate, const std::vector<int16_t>& input, int* max_length) {
  ruksdk::CorvOpusDataEncoderImpl encoder;
  encoder.SetSampleRate(rate);
  encoder.SetBitrate(bitrate);
  encoder.SetComplexity(2);
  Sink sink;
  EXPECT_EQ(encoder.Init(&Sink::Take, &sink, rate), 0);
  const int frame = rate / 50;
  const auto bytes = Bytes(input.data(), static_cast<int>(input.size()));
  // Feeds whole frames only; samples left over at the end are not encoded, which the record count
  // below allows for.
  for (size_t at = 0; at + static_cast<size_t>(frame) * 2 <= bytes.size(); at += static_cast<size_t>(frame) * 2) {
    EXPECT_EQ(encoder.Encode(bytes.data() + at, frame * 2), 0);
  }
  EXPECT_EQ(encoder.Finish(), 0);
  EXPECT_EQ(encoder.Uninit(), 0);
  EXPECT_EQ(encoder.Uninit(), 0);  // twice is harmless

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(rate, 1, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<int16_t> decoded;
  std::vector<int16_t> pcm(static_cast<size_t>(frame));
  *max_length = 0;
  // The records, read back from the concatenated stream alone.
  size_t at = 0;
  int records = 0;
  while (at < sink.bytes.size()) {
    // A record is one length byte and then the packet. With a length of 40 at offset 0 the packet
    // takes bytes 1 to 40 and the next record starts at 41.
    const int length = static_cast<uint8_t>(sink.bytes[at]);
    EXPECT_GT(length, 0);
    EXPECT_LE(at + 1 + static_cast<size_t>(length), sink.bytes.size());
    const auto* packet = reinterpret_cast<const unsigned char*>(sink.bytes.data() + at + 1);
    // Every record must hold a single mono frame of 20 ms, 320 samples at 16 kHz, since the reader
    // decodes them one at a time.
    EXPECT_EQ(opus_packet_get_nb_samples(packet, length, rate), frame);
    EXPECT_EQ(opus_packet_get_nb_channels(packet), 1);
    EXPECT_EQ(opus_packet_get_nb_frames(packet, length), 1);
    EXPECT_EQ(opus_decode(decoder, packet, length, pcm.data(), frame, 0), frame);
    decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    *max_length = std::max(*max_length, length);
    at += 1 + static_cast<size_t>(length);
    ++records;
  }
  opus_decoder_destroy(decoder);
  EXPECT_EQ(records, static_cast<int>(sink.calls.size()));
  // Each callback delivers one complete record, so its first byte plus one equals its size.
  for (const std::string& call : sink.calls) EXPECT_EQ(static_cast<uint8_t>(call[0]) + 1u, call.size());
  EXPECT_EQ(records, static_cast<int>(input.size()) / frame);
  return decoded;
}

TEST(OpuEncoderTest, RecordsDecodeFrameByFrameAtBothRates) {
  orv::test::LogCapture capture;
  for (int rate : {16000, 8000}) {
    const auto input = SyntheticSpeech(rate, 1000);
    int max_length = 0;
    const auto decoded = EncodeAndDecodeOpu(rate, 16000, input, &max_length);
    // Opus is lossy and delays the signal, so the waveforms are compared by shape, at lags of up
    // to one 20 ms frame.
    EXPECT_GT(BestCorrelation(input, decoded, rate / 50), 0.6) << rate;
    EXPECT_TRUE(capture.Contains("framesamplenum:" + std::to_string(rate / 50), "RukSdk::CorvOpus"));
  }
}

// At 128000 bits per second a 20 ms frame would take 128000 / 50 / 8 = 320 bytes, more than one
// length byte can express. The encoder has to cap the packet.
TEST(OpuEncoderTest, HighBitrateStaysWithinTheOneByteLength) {
  orv::test::LogCapture capture;
  const auto input = SyntheticSpeech(16000, 600);
  int max_length = 0;
  EncodeAndDecodeOpu(16000, 128000, input, &max_length);
  EXPECT_LE(max_length, 255);
  EXPECT_GT(max_length, 200);  // the cap, not the bit rate, bounds the packets
}

// Only a frame of exactly 20 ms is accepted. At 8 kHz that is 160 samples or 320 bytes, so 640
// bytes fail although they would fit at 16 kHz.
TEST(OpuEncoderTest, FrameSizeAndStateCodes) {
  orv::test::LogCapture capture;
  ruksdk::CorvOpusDataEncoderImpl encoder;
  std::vector<unsigned char> frame(640, 0);
  EXPECT_EQ(encoder.Encode(frame.data(), 320), ruksdk::kEncoderEncodeFailed);  // no codec yet
  encoder.SetSampleRate(8000);
  Sink sink;
  ASSERT_EQ(encoder.Init(&Sink::Take, &sink, 8000), 0);
  EXPECT_EQ(encoder.Encode(frame.data(), 320), 0);
  EXPECT_EQ(encoder.Encode(frame.data(), 640), ruksdk::kEncoderEncodeFailed);
  // Finish must add nothing, because each packet has already left during its Encode call.
  const size_t calls = sink.calls.size();
  EXPECT_EQ(encoder.Finish(), 0);
  EXPECT_EQ(sink.calls.size(), calls);
  // Neither setter was called, so these are the defaults.
  EXPECT_EQ(encoder.GetBitrate(), 27800);
  EXPECT_EQ(encoder.GetComplexity(), 4);
  encoder.Uninit();
}

struct OggTurn {
  std::string bytes;
  std::vector<std::string> calls;
  int pre_skip = 0;
};

OggTurn EncodeOgg(ruksdk::OggOpusDataEncoderImpl* encoder, int rate, const std::vector<int16_t>& input,
                  int chunk_samples) {
  OggTurn turn;
  Sink sink;
  encoder->SetSampleRate(rate);
  EXPECT_EQ(encoder->Init(&Sink::Take, &sink, rate), 0);
  // Read between Init and Uninit, while the stream it belongs to is open.
  turn.pre_skip = encoder->PreSkip();
  const auto bytes = Bytes(input.data(), static_cast<int>(input.size()));
  const size_t step = static_cast<size_t>(chunk_samples) * 2;
  for (size_t at = 0; at < bytes.size(); at += step) {
    // The last piece may be shorter than the rest: 16123 samples in chunks of 320 end with 123
    // samples, 246 bytes.
    const size_t n = std::min(step, bytes.size() - at);
    EXPECT_EQ(encoder->Encode(bytes.data() + at, static_cast<int>(n)), 0);
  }
  EXPECT_EQ(encoder->Finish(), 0);
  EXPECT_EQ(encoder->Finish(), 0);  // the stream is already ended: nothing more
  EXPECT_EQ(encoder->Uninit(), 0);
  turn.bytes = sink.bytes;
  turn.calls = sink.calls;
  return turn;
}

// Asks libopus for the delay of a mono encoder at this rate, so the expected pre-skip follows the
// installed library and is not a fixed number.
int Lookahead(int rate) {
  int error = 0;
  const unsigned char mapping[1] = {0};
  OpusMSEncoder* enc = opus_multistream_encoder_create(rate, 1, 1, 0, mapping, OPUS_APPLICATION_AUDIO, &error);
  opus_int32 la = 0;
  opus_multistream_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&la));
  opus_multistream_encoder_destroy(enc);
  return la;
}

TEST(OggOpusEncoderTest, StreamStructureFromFirstToLastPage) {
  orv::test::LogCapture capture;
  struct Case {
    int rate;
    int samples;
    int chunk;  // samples per Encode call
  };
  // Whole frames, and a length that is not a multiple of the frame fed in
  // odd pieces after the first frame.
  for (const Case& c : {Case{16000, 16000, 320}, Case{8000, 8000, 160}, Case{16000, 16000 + 123, 320},
                        Case{16000, 9000, 320}}) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.samples));
    ruksdk::OggOpusDataEncoderImpl encoder;
    const auto input = SyntheticSpeech(c.rate, c.samples * 1000 / c.rate);
    std::vector<int16_t> exact(input.begin(), input.begin() + std::min<size_t>(input.size(), c.samples));
    // The length in milliseconds is rounded down, so the speech can be too short: 16123 samples at
    // 16 kHz become 1007 ms, or 16112 samples. The rest is filled with a constant.
    exact.resize(static_cast<size_t>(c.samples), 100);
    const OggTurn turn = EncodeOgg(&encoder, c.rate, exact, c.chunk);
    // Ogg Opus counts in 48 kHz samples whatever the input rate, so a delay at 16 kHz is
    // multiplied by 3.
    const int pre_skip = Lookahead(c.rate) * 48000 / c.rate;
    EXPECT_EQ(turn.pre_skip, pre_skip);
    const auto info = ParseOgg(turn.bytes);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.trailing_bytes, 0u);
    ASSERT_GE(info.pages.size(), 3u);
    EXPECT_EQ(turn.calls.size(), 2 * info.pages.size());  // header, body per page
    // OpusHead alone on the first page.
    EXPECT_TRUE(info.pages[0].bos);
    EXPECT_EQ(info.pages[0].granule, 0);
    const std::string& head = info.packets[0];
    ASSERT_EQ(head.size(), 19u);
    EXPECT_EQ(head.substr(0, 8), "OpusHead");
    EXPECT_EQ(head[8], 1);
    EXPECT_EQ(head[9], 1);
    EXPECT_EQ(Le(head, 10, 2), static_cast<uint32_t>(pre_skip));
    EXPECT_EQ(Le(head, 12, 4), static_cast<uint32_t>(c.rate));
    EXPECT_EQ(head[18], 0);
    // OpusTags on its own page.
    const std::string& tags = info.packets[1];
    EXPECT_EQ(tags.substr(0, 8), "OpusTags");
    const std::string vendor = opus_get_version_string();
    EXPECT_EQ(Le(tags, 8, 4), vendor.size());
    EXPECT_EQ(tags.substr(12, vendor.size()), vendor);
    EXPECT_NE(tags.find("ENCODE=opusenc from opus-tools of Corvane Xelt 1.3.2"), std::string::npos);
    EXPECT_EQ(info.pages[1].granule, 0);
    // One packet per audio page, granules growing by one frame, the last
    // page marked and holding the end of the input.
    const int frames = (c.samples + c.rate / 50 - 1) / (c.rate / 50);
    for (size_t i = 0; i < info.pages.size(); ++i) {
      EXPECT_EQ(info.pages[i].serial, 0);
      EXPECT_EQ(info.pages[i].sequence, static_cast<long>(i));
      EXPECT_EQ(info.pages[i].packets, 1);
      EXPECT_EQ(info.pages[i].eos, i + 1 == info.pages.size());
      // Page 2 is the first with audio and ends at 960, page 3 at 1920. The last page is left out
      // because its position marks the end of the input and not of a frame.
      if (i >= 2 && i + 1 < info.pages.size()) {
        EXPECT_EQ(info.pages[i].granule, 960 * static_cast<int64_t>(i - 1));
      }
    }
    // The input length at 48 kHz, rounded up, plus the pre-skip: 16123 samples at 16 kHz give
    // 48369 before the pre-skip is added.
    const int64_t end_granule = (static_cast<int64_t>(c.samples) * 48000 + c.rate - 1) / c.rate + pre_skip;
    EXPECT_EQ(info.pages.back().granule, end_granule);
    // The packets must reach the end position, which includes the delay, so there can be more of
    // them than input frames, but by no more than two.
    EXPECT_GE(static_cast<int64_t>(info.packets.size() - 2) * 960, end_granule);
    EXPECT_LE(static_cast<int>(info.packets.size()) - 2, frames + 2);
    for (size_t i = 2; i < info.packets.size(); ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(info.packets[i].data());
      EXPECT_EQ(opus_packet_get_nb_samples(p, static_cast<opus_int32>(info.packets[i].size()), 48000), 960);
    }
  }
}

// Decodes the stream and checks that right after the pre-skip the first 20 ms of the input come
// out.
TEST(OggOpusEncoderTest, FirstFrameHoldsTheFirstInputSamples) {
  orv::test::LogCapture capture;
  ruksdk::OggOpusDataEncoderImpl encoder;
  const auto input = SyntheticSpeech(16000, 200);
  const OggTurn turn = EncodeOgg(&encoder, 16000, input, 320);
  const auto info = ParseOgg(turn.bytes);
  ASSERT_GE(info.packets.size(), 3u);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
  std::vector<int16_t> decoded;
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can be, so there is ample room
  // at 16 kHz.
  std::vector<int16_t> pcm(5760);
  for (size_t i = 2; i < info.packets.size(); ++i) {
    const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(info.packets[i].data()),
                              static_cast<opus_int32>(info.packets[i].size()), pcm.data(), 5760, 0);
    ASSERT_GT(n, 0);
    decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + n);
  }
  opus_decoder_destroy(decoder);
  // The pre-skip is in 48 kHz samples and the decoder runs at 16 kHz, hence the division by 3.
  const size_t skip = static_cast<size_t>(turn.pre_skip / 3);
  ASSERT_GT(decoded.size(), skip + input.size() - 1);
  std::vector<int16_t> aligned(decoded.begin() + static_cast<long>(skip),
                               decoded.begin() + static_cast<long>(skip + 320));
  std::vector<int16_t> first(input.begin(), input.begin() + 320);
  // With a maximum lag of 0 no shift is tried, so a stream that started a frame late would not
  // match.
  EXPECT_GT(BestCorrelation(first, aligned, 0), 0.5);  // not 20 ms of silence
}

// A first frame of the wrong size, 320 bytes where 16 kHz needs 640, ends the stream, and a
// correct frame after it fails as well. Finish still answers 0 but writes nothing, not even the
// header pages.
TEST(OggOpusEncoderTest, CodesWithoutStreamAndWrongFirstFrame) {
  orv::test::LogCapture capture;
  ruksdk::OggOpusDataEncoderImpl encoder;
  std::vector<unsigned char> frame(640, 0);
  EXPECT_EQ(encoder.Encode(frame.data(), 640), ruksdk::kEncoderNotInitialised);
  EXPECT_EQ(encoder.Finish(), ruksdk::kEncoderFinishWithoutStream);
  EXPECT_EQ(encoder.Uninit(), ruksdk::kEncoderUninitWithoutStream);
  Sink sink;
  ASSERT_EQ(encoder.Init(&Sink::Take, &sink, 16000), 0);
  EXPECT_EQ(encoder.Encode(frame.data(), 320), ruksdk::kEncoderEncodeFailed);
  EXPECT_EQ(encoder.Encode(frame.data(), 640), ruksdk::kEncoderEncodeFailed);  // the stream has ended
  EXPECT_EQ(encoder.Finish(), 0);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_EQ(encoder.Uninit(), 0);
  EXPECT_EQ(encoder.Uninit(), ruksdk::kEncoderUninitWithoutStream);
}

// Two turns through the same encoder object, each a complete stream with its own first page,
// OpusHead and marked last page.
TEST(OggOpusEncoderTest, EveryTurnStartsItsOwnStream) {
  orv::test::LogCapture capture;
  ruksdk::OggOpusDataEncoderImpl encoder;
  const auto input = SyntheticSpeech(16000, 100);
  for (int turn = 0; turn < 2; ++turn) {
    const auto info = ParseOgg(EncodeOgg(&encoder, 16000, input, 320).bytes);
    ASSERT_TRUE(info.ok);
    ASSERT_FALSE(info.pages.empty());
    EXPECT_TRUE(info.pages[0].bos);
    EXPECT_EQ(info.pages[0].serial, 0);
    EXPECT_EQ(info.packets[0].substr(0, 8), "OpusHead");
    EXPECT_TRUE(info.pages.back().eos);
  }
}

// One stream of whole frames through `encoder`; answers the bytes written.
std::string EncodeStream(ruksdk::DataEncoder* encoder, int rate, int bitrate, const std::vector<int16_t>& input) {
  Sink sink;
  encoder->SetSampleRate(rate);
  encoder->SetBitrate(bitrate);
  encoder->SetComplexity(2);
  EXPECT_EQ(encoder->Init(&Sink::Take, &sink, rate), 0);
  const int frame = rate / 50;
  const auto bytes = Bytes(input.data(), static_cast<int>(input.size()));
  for (size_t at = 0; at + static_cast<size_t>(frame) * 2 <= bytes.size(); at += static_cast<size_t>(frame) * 2) {
    EXPECT_EQ(encoder->Encode(bytes.data() + at, frame * 2), 0);
  }
  EXPECT_EQ(encoder->Finish(), 0);
  EXPECT_EQ(encoder->Uninit(), 0);
  return sink.bytes;
}

// An encoder keeps its codec from one stream to the next: every later stream,
// also after a change of bit rate or sample rate, is byte for byte the stream
// a new encoder writes.
TEST(EncoderReuseTest, LaterStreamsEqualThoseOfANewEncoder) {
  orv::test::LogCapture capture;
  struct Step {
    int rate;
    int bitrate;
    int milliseconds;
  };
  // Covers a repeat with the same settings, a new bit rate, a new sample rate and the way back to
  // the first settings.
  const Step steps[] = {{16000, 16000, 700}, {16000, 16000, 300}, {16000, 24000, 500}, {8000, 16000, 400},
                        {16000, 16000, 600}};
  for (int type : {ruksdk::kEncoderTypeOggOpus, ruksdk::kEncoderTypeOpu}) {
    SCOPED_TRACE(type);
    std::unique_ptr<ruksdk::DataEncoder> kept(ruksdk::DataEncoder::Create(type));
    for (const Step& step : steps) {
      SCOPED_TRACE(step.milliseconds);
      const auto input = SyntheticSpeech(step.rate, step.milliseconds);
      std::unique_ptr<ruksdk::DataEncoder> fresh(ruksdk::DataEncoder::Create(type));
      const std::string expected = EncodeStream(fresh.get(), step.rate, step.bitrate, input);
      // Two encoders that wrote nothing would compare equal, so an empty stream fails here first.
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(EncodeStream(kept.get(), step.rate, step.bitrate, input), expected);
    }
  }
}

// Between streams (after Uninit) nothing is encoded.
TEST(EncoderReuseTest, OpuEncodesNothingAfterUninit) {
  orv::test::LogCapture capture;
  ruksdk::CorvOpusDataEncoderImpl encoder;
  const auto input = SyntheticSpeech(16000, 100);
  // Shows that the encoder did work, so the failure below comes from Uninit and not from a missing
  // Init.
  ASSERT_FALSE(EncodeStream(&encoder, 16000, 16000, input).empty());
  const auto frame = Bytes(input.data(), 320);
  EXPECT_EQ(encoder.Encode(frame.data(), 640), ruksdk::kEncoderEncodeFailed);
}

TEST(LpcTest, ExtrapolatesASineAndStopsOnSilence) {
  const int history = 320;
  // The prediction is written behind the history in the same buffer, so it needs room for both. At
  // 0.07 radians per sample a period is about 90 samples, and the history holds some three and a
  // half.
  std::vector<float> data(history + 100);
  for (int i = 0; i < history; ++i) data[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(0.07 * i));
  float lpc[ruksdk::kLpcOrder];
  ruksdk::EstimateLpcCoefficients(data.data(), history, lpc);
  ruksdk::ExtrapolateWithLpc(lpc, data.data(), history, 100);
  for (int i = history; i < history + 10; ++i) {
    EXPECT_NEAR(data[static_cast<size_t>(i)], 0.5 * std::sin(0.07 * i), 0.1) << i;
  }
  std::vector<float> silence(history + 10, 0.0f);
  ruksdk::EstimateLpcCoefficients(silence.data(), history, lpc);
  // Silence has no energy to divide by. The coefficients must come out as exact zeros, and
  // extending the signal with them must give zeros again.
  for (float c : lpc) EXPECT_EQ(c, 0.0f);
  ruksdk::ExtrapolateWithLpc(lpc, silence.data(), history, 10);
  EXPECT_EQ(silence.back(), 0.0f);
}

}  // namespace
