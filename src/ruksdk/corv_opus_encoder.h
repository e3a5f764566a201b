// The "opu" encoder: one Opus packet per 20 ms frame, each handed on as one
// record [L][L bytes of packet]. L is one byte, so packets are capped at 255
// bytes whatever the bit rate.
//
// Thread-safety: none (see DataEncoder).
#ifndef ORV_RUKSDK_CORV_OPUS_ENCODER_H_
#define ORV_RUKSDK_CORV_OPUS_ENCODER_H_

#include <opus/opus.h>

#include <vector>

#include "pemb/rtf_stat.h"
#include "ruksdk/data_encoder.h"

namespace ruksdk {

class CorvOpusDataEncoderImpl : public DataEncoder {
 public:
  // The largest packet a one-byte length can describe.
  static constexpr int kMaxPacketBytes = 255;

  CorvOpusDataEncoderImpl() = default;
  ~CorvOpusDataEncoderImpl() override;

  int Type() override { return kEncoderTypeOpu; }
  int Init(EncodedDataCallback callback, void* user, int sample_rate) override;
  int Encode(const unsigned char* pcm, int bytes) override;
  int Finish() override { return 0; }
  int Uninit() override;
  void SetSampleRate(int rate) override;
  void SetBitrate(int bitrate) override { bitrate_ = bitrate; }
  int GetBitrate() override { return bitrate_; }
  void SetComplexity(int complexity) override { complexity_ = complexity; }
  int GetComplexity() override { return complexity_; }

 private:
  // Applies the bit rate, complexity and fixed settings to the codec.
  void Configure();

  OpusEncoder* encoder_ = nullptr;
  int encoder_rate_ = 0;  // the rate the codec was made for
  bool ended_ = false;    // Uninit since the last Init: the codec waits for the next stream
  EncodedDataCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::vector<unsigned char> packet_;  // [L][packet], allocated at the first Init
  std::vector<opus_int16> samples_;    // one frame, decoded from the input bytes
  int sample_rate_ = 16000;
  int frame_samples_ = 320;
  int bitrate_ = 27800;
  int complexity_ = 4;
  pemb::RtfStat rtf_;
};

}  // namespace ruksdk

#endif  // ORV_RUKSDK_CORV_OPUS_ENCODER_H_
