// The Ogg Opus encoder: 20 ms frames of 16-bit mono PCM in, a complete Ogg
// Opus stream out (OpusHead page, OpusTags page, then one page per packet),
// each page handed to the output callback as two pieces, header then body.
//
// The stream is valid from its first page to its last: the first frame is
// encoded like every other, and the end of the stream (Finish, or Encode with
// no data) writes exactly one more packet, which carries the encoder's
// lookahead (extrapolated from the last samples, then silence), the
// end-of-stream mark and the granule position of the last input sample.
// Nothing follows that page. Input shorter than a frame after the first is
// held until a frame is complete or the stream ends, so no sample is lost.
//
// Thread-safety: none (see DataEncoder).
#ifndef ORV_RUKSDK_OGG_OPUS_ENCODER_H_
#define ORV_RUKSDK_OGG_OPUS_ENCODER_H_

#include <memory>
#include <string>
#include <vector>

#include "pemb/rtf_stat.h"
#include "ruksdk/data_encoder.h"

namespace ruksdk {

// Order of the end padder's linear predictor.
constexpr int kLpcOrder = 32;

// Fills `lpc` (kLpcOrder coefficients) from `samples`: autocorrelation,
// Levinson-Durbin with a slightly raised zero-lag error, stopped when the
// error vanishes, then each coefficient damped by 0.99 to the power of its
// position.
void EstimateLpcCoefficients(const float* samples, int count, float* lpc);
// Appends `extra` predicted samples after `data[0..history)` (history at
// least kLpcOrder), each new sample feeding the following predictions.
void ExtrapolateWithLpc(const float* lpc, float* data, int history, int extra);

class OggOpusDataEncoderImpl : public DataEncoder {
 public:
  OggOpusDataEncoderImpl();
  ~OggOpusDataEncoderImpl() override;

  int Type() override { return kEncoderTypeOggOpus; }
  int Init(EncodedDataCallback callback, void* user, int sample_rate) override;
  int Encode(const unsigned char* pcm, int bytes) override;
  int Finish() override;
  int Uninit() override;
  void SetSampleRate(int rate) override;
  void SetBitrate(int bitrate) override { bitrate_ = bitrate; }
  int GetBitrate() override { return bitrate_; }
  void SetComplexity(int complexity) override { complexity_ = complexity; }
  int GetComplexity() override { return complexity_; }

  // Pre-skip of the current stream in 48 kHz samples; 0 without a stream.
  int PreSkip() const;

 private:
  struct Codec;
  struct Stream;

  int WriteHeaders();
  int EncodeFrame(const float* samples, bool end_of_stream);
  int EndStream();
  int FlushPages();
  void DropStream();

  std::unique_ptr<Codec> codec_;  // kept from stream to stream
  std::unique_ptr<Stream> stream_;
  bool headers_written_ = false;
  int sample_rate_ = 16000;
  int frame_samples_ = 320;
  int frame_bytes_ = 640;
  int channels_ = 1;
  int bitrate_ = 16000;
  int complexity_ = 2;
  pemb::RtfStat rtf_;
};

}  // namespace ruksdk

#endif  // ORV_RUKSDK_OGG_OPUS_ENCODER_H_
