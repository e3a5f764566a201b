#include "ruksdk/corv_opus_encoder.h"

#include <algorithm>

#include "pemb/logger.h"

namespace ruksdk {
namespace {

constexpr const char* kTag = "RukSdk::CorvOpus";
constexpr int kFramesPerSecond = 50;  // 20 ms frames

}  // namespace

CorvOpusDataEncoderImpl::~CorvOpusDataEncoderImpl() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

void CorvOpusDataEncoderImpl::SetSampleRate(int rate) {
  sample_rate_ = rate;
  frame_samples_ = rate / kFramesPerSecond;
}

void CorvOpusDataEncoderImpl::Configure() {
  opus_encoder_ctl(encoder_, OPUS_SET_VBR(1));
  opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate_));
  opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(complexity_));
  opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
}

int CorvOpusDataEncoderImpl::Init(EncodedDataCallback callback, void* user, int sample_rate) {
  rtf_.BeginUtterance();
  callback_ = callback;
  user_ = user;
  // A codec kept from the previous stream starts this one from its initial
  // state, which encodes exactly as a new codec; at another rate it is made
  // again.
  if (encoder_ != nullptr && ended_) {
    if (encoder_rate_ != sample_rate || opus_encoder_ctl(encoder_, OPUS_RESET_STATE) != OPUS_OK) {
      opus_encoder_destroy(encoder_);
      encoder_ = nullptr;
    } else {
      Configure();
    }
  }
  ended_ = false;
  if (encoder_ == nullptr) {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(sample_rate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || encoder == nullptr) {
      if (encoder != nullptr) opus_encoder_destroy(encoder);
      return kEncoderCreateFailed;
    }
    encoder_ = encoder;
    encoder_rate_ = sample_rate;
    Configure();
  }
  sample_rate_ = sample_rate;
  frame_samples_ = sample_rate / kFramesPerSecond;
  pemb::LogInfo(kTag, "framesamplenum:%d", frame_samples_);
  if (packet_.empty()) packet_.resize(kMaxPacketBytes + 1);
  samples_.assign(static_cast<size_t>(std::max(frame_samples_, 0)), 0);
  return 0;
}

int CorvOpusDataEncoderImpl::Encode(const unsigned char* pcm, int bytes) {
  if (encoder_ == nullptr || ended_) return kEncoderEncodeFailed;
  rtf_.BeginFrame();
  if (pcm == nullptr || bytes / 2 != frame_samples_ || frame_samples_ <= 0) return kEncoderEncodeFailed;
  for (int i = 0; i < frame_samples_; ++i) {
    samples_[static_cast<size_t>(i)] = static_cast<opus_int16>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  // The length byte describes at most 255 bytes: the codec is held to that.
  const int max_bytes = std::min(frame_samples_, kMaxPacketBytes);
  const int length = opus_encode(encoder_, samples_.data(), frame_samples_, packet_.data() + 1, max_bytes);
  if (length > 0 && callback_ != nullptr) {
    packet_[0] = static_cast<unsigned char>(length);
    callback_(packet_.data(), length + 1, user_);
  }
  // Milliseconds of audio in this frame: bytes / (2 bytes * samples per ms).
  rtf_.AddAudio(static_cast<double>(bytes) / (2.0 * sample_rate_ / 1000.0));
  rtf_.EndFrame(kTag);
  return 0;
}

int CorvOpusDataEncoderImpl::Uninit() {
  // The codec and the packet buffer stay for the next stream (see Init);
  // until then nothing is encoded.
  ended_ = encoder_ != nullptr;
  rtf_.EndUtterance(kTag);
  return 0;
}

}  // namespace ruksdk
