/*
 * Turns 16-bit mono PCM into an Ogg Opus stream and hands its pages to a callback. Init prepares a
 * Stream for one utterance around a Codec that can outlive it. Encode writes the headers before
 * the first audio, collects samples into whole frames and sends each through EncodeFrame and
 * FlushPages. Finish, or an empty Encode call once audio has begun, encodes the held samples plus
 * a predicted tail and marks the last packet. Uninit drops the Stream without writing, so Finish
 * must come first if the tail is wanted.
 */
#include "ruksdk/ogg_opus_encoder.h"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <cstring>

#include "pemb/logger.h"
#include "pemb/utils.h"

namespace ruksdk {
namespace {

constexpr const char* kTag = "RukSdk::OggOpus";
constexpr int kFramesPerSecond = 50;
constexpr int kMaxPacketBytes = 1280;  // the largest packet the stream allows
constexpr int kGranuleRate = 48000;    // Ogg Opus granules count 48 kHz samples
// 48000 / 50 = 960 granules per frame, whatever the input rate.
constexpr int kGranulePerFrame = kGranuleRate / kFramesPerSecond;
constexpr int kMaxPageDelay = 200;  // in 48 kHz samples: every packet gets its own page
constexpr int kPageFillLimit = 65025;
constexpr int kSerialNumber = 0;
constexpr int kLsbDepth = 16;
constexpr int kMinSamplesForLpc = 64;
constexpr float kSampleScale = 32768.0f;
constexpr const char* kToolName = "opus-tools of Corvane Xelt";
constexpr const char* kToolVersion = "1.3.2";

// Shifting out the low byte first gives little-endian fields on any host.
void PutLe16(std::vector<unsigned char>* out, uint32_t v) {
  out->push_back(static_cast<unsigned char>(v & 0xff));
  out->push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}
void PutLe32(std::vector<unsigned char>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
}
void PutText(std::vector<unsigned char>* out, const std::string& text) { out->insert(out->end(), text.begin(), text.end()); }

}  // namespace

// Levinson-Durbin recursion on the autocorrelation of the samples. The coefficients carry the sign
// that ExtrapolateWithLpc expects, which subtracts their products. If aut[0] is 1 and aut[1] is
// 0.5, the first r is -0.5 and the error falls to about 0.75; damped, the coefficient is -0.495,
// so it contributes +0.495 times the previous sample.
void EstimateLpcCoefficients(const float* samples, int count, float* lpc) {
  double aut[kLpcOrder + 1];
  double coeffs[kLpcOrder] = {};
  for (int lag = 0; lag <= kLpcOrder; ++lag) {
    double sum = 0;
    for (int i = lag; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i - lag];
    aut[lag] = sum;
  }
  double error = aut[0] * 1.0000000001;
  // For silence aut[0] is 0, so the error is below this floor at once. The loop then ends before
  // dividing by zero, and the prediction is silence too.
  const double epsilon = 1e-9 * aut[0] + 1e-10;
  for (int i = 0; i < kLpcOrder; ++i) {
    if (error < epsilon) break;  // the remaining coefficients stay 0
    double r = -aut[i + 1];
    for (int j = 0; j < i; ++j) r -= coeffs[j] * aut[i - j];
    r /= error;
    coeffs[i] = r;
    // Updates the earlier coefficients in place, in pairs from both ends; tmp keeps the old value
    // the partner needs. For i = 3 the pair is 0 and 2, and the middle one, 1, is handled after
    // the loop.
    for (int j = 0; j < i / 2; ++j) {
      const double tmp = coeffs[j];
      coeffs[j] += r * coeffs[i - 1 - j];
      coeffs[i - 1 - j] += r * tmp;
    }
    if (i & 1) coeffs[i / 2] += coeffs[i / 2] * r;
    error *= 1.0 - r * r;
  }
  // Coefficient j is scaled by 0.99 to the power j + 1, which pulls the predictor towards decay so
  // that the extrapolated signal is less likely to ring or grow.
  double damp = 0.99;
  for (int j = 0; j < kLpcOrder; ++j) {
    lpc[j] = static_cast<float>(coeffs[j] * damp);
    damp *= 0.99;
  }
}

// Each predicted sample becomes input for the next. The buffer must hold history + extra samples,
// and history must be at least kLpcOrder because the first step reads that far back.
void ExtrapolateWithLpc(const float* lpc, float* data, int history, int extra) {
  for (int i = 0; i < extra; ++i) {
    double y = 0;
    for (int j = 0; j < kLpcOrder; ++j) y -= static_cast<double>(lpc[j]) * data[history + i - 1 - j];
    data[history + i] = static_cast<float>(y);
  }
}

// What one stream after another can use again: the codec (reset to its
// initial state for every stream, which encodes exactly as a new one) and the
// Ogg stream state with its buffers.
struct OggOpusDataEncoderImpl::Codec {
  OpusMSEncoder* encoder = nullptr;
  int rate = 0;
  ogg_stream_state os;
  // Until ogg_stream_init has succeeded, os is uninitialised and must not be cleared.
  bool os_ready = false;

  ~Codec() {
    if (encoder != nullptr) opus_multistream_encoder_destroy(encoder);
    if (os_ready) ogg_stream_clear(&os);
  }
};

// State of a single utterance. Its two borrowed pointers lead into codec_, so a Stream must not be
// used after that codec is reset.
struct OggOpusDataEncoderImpl::Stream {
  OpusMSEncoder* encoder = nullptr;  // the codec's, not owned
  ogg_stream_state* os = nullptr;    // the codec's, not owned
  std::vector<unsigned char> packet;
  EncodedDataCallback callback = nullptr;
  void* user = nullptr;
  std::string vendor;
  std::string encoder_text;
  std::vector<unsigned char> tags;
  int rate = 16000;
  int pre_skip = 0;
  int lookahead = 0;
  int extra_samples = 0;
  // EncodeFrame increments this before use, so the first audio packet has id 0.
  int64_t packet_id = -1;
  // Counts at the input rate, while the granule fields count at 48 kHz.
  int64_t samples_read = 0;
  int64_t encoder_granule = 0;
  int64_t last_page_granule = 0;
  bool end_of_stream = false;
  double start_time = 0;
  std::vector<float> pending;   // input samples not yet encoded (less than a frame)
  std::vector<float> previous;  // the last frame encoded, for the end padder
};

// Constructor and destructor are defined here, where Codec and Stream are complete types and can
// be deleted.
OggOpusDataEncoderImpl::OggOpusDataEncoderImpl() = default;
OggOpusDataEncoderImpl::~OggOpusDataEncoderImpl() = default;

// At 16000 Hz a frame is 320 samples, or 640 bytes.
void OggOpusDataEncoderImpl::SetSampleRate(int rate) {
  sample_rate_ = rate;
  frame_samples_ = rate / kFramesPerSecond;
  frame_bytes_ = frame_samples_ * 2;
}

int OggOpusDataEncoderImpl::PreSkip() const { return stream_ ? stream_->pre_skip : 0; }

// Leaves codec_ alone, which is what lets the next Init use it again.
void OggOpusDataEncoderImpl::DropStream() {
  stream_.reset();
  headers_written_ = false;
}

// Everything is built in a local Stream that moves into stream_ only at the end. After a failed
// Init there is therefore no stream, and Encode answers kEncoderNotInitialised.
int OggOpusDataEncoderImpl::Init(EncodedDataCallback callback, void* user, int sample_rate) {
  rtf_.BeginUtterance();
  DropStream();
  SetSampleRate(sample_rate);
  // A rate below 50 gives a frame of zero samples, which can't be encoded.
  if (frame_samples_ <= 0) return kEncoderCreateFailed;
  auto stream = std::make_unique<Stream>();
  stream->callback = callback;
  stream->user = user;
  stream->rate = sample_rate;
  stream->start_time = 0;
  const char* version = opus_get_version_string();
  stream->vendor = version != nullptr ? version : "";
  stream->encoder_text = std::string("opusenc from ") + kToolName + " " + kToolVersion;

  // OpusTags: vendor, then one comment "ENCODE=<encoder text>".
  PutText(&stream->tags, "OpusTags");
  PutLe32(&stream->tags, static_cast<uint32_t>(stream->vendor.size()));
  PutText(&stream->tags, stream->vendor);
  PutLe32(&stream->tags, 1);
  const std::string comment = "ENCODE=" + stream->encoder_text;
  PutLe32(&stream->tags, static_cast<uint32_t>(comment.size()));
  PutText(&stream->tags, comment);

  // The codec of the previous stream is used again when the rate is the
  // same: reset, then set up below exactly as a new one.
  if (codec_ && codec_->rate == sample_rate && codec_->encoder != nullptr) {
    const int reset = opus_multistream_encoder_ctl(codec_->encoder, OPUS_RESET_STATE);
    // With codec_ empty, the block below makes a new codec, so a failed reset doesn't fail Init.
    if (reset != OPUS_OK) codec_.reset();
  } else {
    codec_.reset();
  }
  if (!codec_) {
    // The local object owns the encoder until setup succeeds, so the early return leaves codec_
    // empty and leaks nothing.
    auto codec = std::make_unique<Codec>();
    int error = OPUS_OK;
    const unsigned char mapping[1] = {0};
    codec->encoder =
        opus_multistream_encoder_create(sample_rate, channels_, 1, 0, mapping, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || codec->encoder == nullptr) {
      pemb::LogError(kTag, "error cannot create encoder: %s", opus_strerror(error));
      return kEncoderCreateFailed;
    }
    codec->rate = sample_rate;
    codec_ = std::move(codec);
  }
  stream->encoder = codec_->encoder;
  stream->packet.assign(kMaxPacketBytes, 0);
  pemb::LogInfo(kTag, "nb_streams %d, nb_coupled %d, bitrate %d, max frame bytes: %d", 1, 0, bitrate_,
                kMaxPacketBytes);
  OpusMSEncoder* enc = stream->encoder;
  struct Setting {
    int result;
    const char* text;
  };
  // The calls run while the array is being built, so all five are made even if one fails; the loop
  // then reports the first failure.
  const Setting settings[] = {
      {opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate_)), "error OPUS_SET_BITRATE returned: %s"},
      {opus_multistream_encoder_ctl(enc, OPUS_SET_VBR(1)), "error OPUS_SET_VBR returned: %s"},
      {opus_multistream_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0)), "error OPUS_SET_VBR_CONSTRAINT returned: %s"},
      {opus_multistream_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity_)), "error OPUS_SET_COMPLEXITY returned: %s"},
      {opus_multistream_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(0)),
       "error OPUS_SET_PACKET_LOSS_PERC returned: %s"},
  };
  for (const Setting& s : settings) {
    if (s.result != OPUS_OK) {
      pemb::LogError(kTag, s.text, opus_strerror(s.result));
      // Drops the half-configured codec so that the next Init starts with a new one.
      codec_.reset();
      return kEncoderCreateFailed;
    }
  }
  // The depth is only a hint to the encoder, so a failure is logged and the stream goes on.
  const int lsb = opus_multistream_encoder_ctl(enc, OPUS_SET_LSB_DEPTH(kLsbDepth));
  if (lsb != OPUS_OK) pemb::LogWarning(kTag, "warning OPUS_SET_LSB_DEPTH returned: %s", opus_strerror(lsb));
  opus_int32 lookahead = 0;
  const int la = opus_multistream_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  if (la != OPUS_OK) {
    pemb::LogError(kTag, "error OPUS_GET_LOOKAHEAD returned: %s", opus_strerror(la));
    codec_.reset();
    return kEncoderCreateFailed;
  }
  stream->lookahead = lookahead;
  // The lookahead is counted at the input rate, pre_skip at 48 kHz. A lookahead of 100 samples at
  // 16000 Hz gives a pre_skip of 300, and extra_samples turns that back into 100 input samples for
  // the end padder.
  stream->pre_skip = static_cast<int>(static_cast<int64_t>(lookahead) * kGranuleRate / sample_rate);
  stream->extra_samples = static_cast<int>(static_cast<int64_t>(stream->pre_skip) * sample_rate / kGranuleRate);
  // A stream state that is already set up is only reset, which keeps its buffers; initialising it
  // again would lose them.
  const int ogg_result = codec_->os_ready ? ogg_stream_reset_serialno(&codec_->os, kSerialNumber)
                                          : ogg_stream_init(&codec_->os, kSerialNumber);
  if (ogg_result != 0) {
    pemb::LogError(kTag, "error: stream init failed");
    codec_.reset();
    return kEncoderCreateFailed;
  }
  codec_->os_ready = true;
  stream->os = &codec_->os;
  stream->pending.reserve(static_cast<size_t>(frame_samples_));
  stream_ = std::move(stream);
  return 0;
}

// Forces out all queued data, even as short pages, so nothing waits for a page to fill. Header and
// body go out in separate callback calls, and the answers must add up to the whole page. A null
// callback takes nothing and so ends in an error.
int OggOpusDataEncoderImpl::FlushPages() {
  Stream& s = *stream_;
  ogg_page page;
  while (ogg_stream_flush_fill(s.os, &page, kPageFillLimit) != 0) {
    // A page on which no packet ends has no usable granule position, so it is passed over.
    if (ogg_page_packets(&page) > 0) s.last_page_granule = ogg_page_granulepos(&page);
    int written = 0;
    if (s.callback != nullptr) {
      written += s.callback(page.header, static_cast<int>(page.header_len), s.user);
      written += s.callback(page.body, static_cast<int>(page.body_len), s.user);
    }
    if (written != page.header_len + page.body_len) {
      pemb::LogError(kTag, headers_written_ ? "error: failed writing data to output stream"
                                            : "error: failed writing header to output stream");
      return kEncoderEncodeFailed;
    }
  }
  return 0;
}

// Writes the identification and tag packets. The flush between them is needed because the first
// must stand alone on the opening page of the stream.
int OggOpusDataEncoderImpl::WriteHeaders() {
  Stream& s = *stream_;
  std::vector<unsigned char> head;
  PutText(&head, "OpusHead");
  head.push_back(1);  // version
  head.push_back(static_cast<unsigned char>(channels_));
  // Tells the decoder how many 48 kHz samples to discard at the start, which hides the encoder's
  // lookahead.
  PutLe16(&head, static_cast<uint32_t>(s.pre_skip));
  PutLe32(&head, static_cast<uint32_t>(s.rate));
  PutLe16(&head, 0);  // output gain
  head.push_back(0);  // channel mapping family 0: one stream, no coupling
  ogg_packet packet;
  std::memset(&packet, 0, sizeof(packet));
  packet.packet = head.data();
  packet.bytes = static_cast<long>(head.size());
  packet.b_o_s = 1;
  packet.granulepos = 0;
  packet.packetno = 0;
  // libogg copies the packet bytes into its own buffer, so head may be local and packet can be
  // filled again for the tags.
  ogg_stream_packetin(s.os, &packet);
  if (FlushPages() != 0) return kEncoderEncodeFailed;
  packet.packet = s.tags.data();
  packet.bytes = static_cast<long>(s.tags.size());
  packet.b_o_s = 0;
  packet.packetno = 1;
  ogg_stream_packetin(s.os, &packet);
  return FlushPages();
}

// Encodes exactly frame_samples_ floats into one packet and flushes it at once. The caller must
// supply a full, padded frame.
int OggOpusDataEncoderImpl::EncodeFrame(const float* samples, bool end_of_stream) {
  Stream& s = *stream_;
  ++s.packet_id;
  if (s.start_time == 0) s.start_time = pemb::NowMs();
  const int bytes = opus_multistream_encode_float(s.encoder, samples, frame_samples_, s.packet.data(),
                                                  static_cast<opus_int32>(s.packet.size()));
  if (bytes < 0) {
    pemb::LogError(kTag, "encoding failed: %d %s. aborting ...", bytes, opus_strerror(bytes));
    pemb::LogError(kTag, "cur_frame_size = %d", frame_samples_);
    pemb::LogError(kTag, "ogg_opus_para_->nbBytes = %d", bytes);
    return kEncoderEncodeFailed;
  }
  // Ordinary packets carry this running count, so the third has 2880. The final packet is computed
  // from the real input instead: 1000 samples at 16000 Hz with a pre_skip of 312 give 3000 + 312 =
  // 3312. The division rounds up so that no input sample is trimmed.
  s.encoder_granule += kGranulePerFrame;
  ogg_packet packet;
  std::memset(&packet, 0, sizeof(packet));
  packet.packet = s.packet.data();
  packet.bytes = bytes;
  packet.b_o_s = 0;
  packet.e_o_s = end_of_stream ? 1 : 0;
  // The last page's granule marks the last input sample; the decoder trims
  // the padding after it.
  packet.granulepos = end_of_stream ? (s.samples_read * kGranuleRate + s.rate - 1) / s.rate + s.pre_skip
                                    : s.encoder_granule;
  // The two header packets took numbers 0 and 1, so audio starts at 2.
  packet.packetno = s.packet_id + 2;
  ogg_stream_packetin(s.os, &packet);
  // With a page delay below one frame every packet leaves on its own page.
  static_assert(kMaxPageDelay < kGranulePerFrame, "one packet per page");
  return FlushPages();
}

// Sets the end mark first, so later Encode calls are refused and Finish won't write a second tail.
// At 16000 Hz with 300 samples held and 104 extra, the tail is 404 samples, padded to 640 and sent
// as two packets.
int OggOpusDataEncoderImpl::EndStream() {
  Stream& s = *stream_;
  s.end_of_stream = true;
  if (!headers_written_) return 0;  // nothing was written: the stream stays empty
  // The tail: held samples, then the lookahead predicted from the last
  // samples (silence when too few are known), then silence to whole frames.
  const size_t history_size = s.previous.size() + s.pending.size();
  // The last encoded frame goes in front only as history for the predictor, which would otherwise
  // have little to work from when few samples are held. It is cut off again below, since it has
  // already been sent.
  std::vector<float> data(s.previous);
  data.insert(data.end(), s.pending.begin(), s.pending.end());
  const int extra = s.extra_samples;
  data.resize(history_size + static_cast<size_t>(extra), 0.0f);
  if (static_cast<int>(history_size) > kMinSamplesForLpc) {
    float lpc[kLpcOrder];
    EstimateLpcCoefficients(data.data(), static_cast<int>(history_size), lpc);
    ExtrapolateWithLpc(lpc, data.data(), static_cast<int>(history_size), extra);
  }
  std::vector<float> tail(data.begin() + static_cast<long>(s.previous.size()), data.end());
  const size_t frame = static_cast<size_t>(frame_samples_);
  // Rounds up to a multiple of the frame size by integer division.
  tail.resize((tail.size() + frame - 1) / frame * frame, 0.0f);
  s.pending.clear();
  for (size_t at = 0; at < tail.size(); at += frame) {
    // Only the frame that reaches the end of the tail carries the end mark.
    const int result = EncodeFrame(tail.data() + at, at + frame >= tail.size());
    if (result != 0) return result;
  }
  return 0;
}

// The first call must bring exactly one frame; later calls may bring any length. With 320-sample
// frames and nothing held, 700 bytes are 350 samples: one frame is encoded and 30 samples wait in
// pending. An odd last byte is ignored.
int OggOpusDataEncoderImpl::Encode(const unsigned char* pcm, int bytes) {
  if (!stream_) return kEncoderNotInitialised;
  rtf_.BeginFrame();
  Stream& s = *stream_;
  int result = 0;
  if (s.end_of_stream) {
    pemb::LogError(kTag, "cur_frame_size = %d, nb_samples = %d", 0, 0);
    result = kEncoderEncodeFailed;
  } else if (!headers_written_ && (bytes != frame_bytes_ || pcm == nullptr)) {
    // Anything but a whole first frame ends the stream before it began.
    s.end_of_stream = true;
    result = kEncoderEncodeFailed;
  } else if (bytes <= 0 || pcm == nullptr) {
    result = EndStream();
  } else {
    if (!headers_written_) {
      if (WriteHeaders() != 0) {
        // The early return must still close the frame opened by BeginFrame.
        rtf_.EndFrame(kTag);
        return kEncoderEncodeFailed;
      }
      // Set only after both header packets went out, because EndStream writes a tail only when
      // this is true.
      headers_written_ = true;
    }
    const int count = bytes / 2;
    for (int i = 0; i < count && result == 0; ++i) {
      // Joins the bytes low first; the cast restores the sign, so 0xFF 0xFF becomes -1. Dividing
      // by 32768 then gives values from -1 up to just below 1.
      const int16_t sample = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
      s.pending.push_back(static_cast<float>(sample) / kSampleScale);
      ++s.samples_read;
      if (static_cast<int>(s.pending.size()) == frame_samples_) {
        result = EncodeFrame(s.pending.data(), false);
        // Hands the frame to the end padder without copying and gives pending the older buffer,
        // which must be cleared before the next sample.
        s.previous.swap(s.pending);
        s.pending.clear();
      }
    }
  }
  // Milliseconds of audio: 640 bytes at 16000 Hz are 640 / 32 = 20. A negative length counts as 0.
  rtf_.AddAudio(static_cast<double>(bytes > 0 ? bytes : 0) / (2.0 * sample_rate_ / 1000.0));
  rtf_.EndFrame(kTag);
  return result;
}

// Calling this again, or after Encode has already ended the stream, writes nothing more.
int OggOpusDataEncoderImpl::Finish() {
  if (!stream_) return kEncoderFinishWithoutStream;
  if (!stream_->end_of_stream) EndStream();
  return 0;
}

int OggOpusDataEncoderImpl::Uninit() {
  if (!stream_) return kEncoderUninitWithoutStream;
  DropStream();
  rtf_.EndUtterance(kTag);
  return 0;
}

}  // namespace ruksdk
