// The recognizer's voice encoders and their factory.
//
// Encoder types (names compared without regard to case):
//   0 "opus"  Ogg Opus stream (OggOpusDataEncoderImpl)
//   1 "opu"   one-byte-length-prefixed Opus packets (CorvOpusDataEncoderImpl)
//   2 "pcm", 3 "feat", 4 "none": no encoder object.
// An encoder serves one stream per recognizer turn: the recognizer creates it
// at the first Start that needs it and configures it at every Start, its
// encode thread runs Init, Encode per 20 ms frame, Finish (on a drain) and
// Uninit, and the recognizer keeps it for the next turn of the same type
// (destroying it at Release). Init starts a stream that is byte for byte the
// stream a new encoder would write, so keeping the codec between turns only
// saves making it again.
//
// Thread-safety: none; one thread at a time uses an encoder.
#ifndef ORV_RUKSDK_DATA_ENCODER_H_
#define ORV_RUKSDK_DATA_ENCODER_H_

#include <cstdint>

namespace ruksdk {

enum EncoderType : int {
  kEncoderTypeOggOpus = 0,
  kEncoderTypeOpu = 1,
  kEncoderTypePcm = 2,
  kEncoderTypeFeat = 3,
  kEncoderTypeNone = 4,
};
constexpr int kEncoderTypeCount = 5;

// Encoder result codes.
constexpr int kEncoderNotInitialised = 106;
constexpr int kEncoderCreateFailed = 705;
constexpr int kEncoderEncodeFailed = 706;
constexpr int kEncoderFinishWithoutStream = 708;
constexpr int kEncoderUninitWithoutStream = 709;

// Receives encoder output; answers the number of bytes it took. The bytes
// are valid only during the call.
using EncodedDataCallback = int (*)(const unsigned char* data, int length, void* user);

class DataEncoder {
 public:
  DataEncoder() = default;
  virtual ~DataEncoder() = default;
  DataEncoder(const DataEncoder&) = delete;
  DataEncoder& operator=(const DataEncoder&) = delete;

  virtual int Type() = 0;
  virtual int Init(EncodedDataCallback callback, void* user, int sample_rate) = 0;
  // One 20 ms frame of 16-bit little-endian mono samples.
  virtual int Encode(const unsigned char* pcm, int bytes) = 0;
  virtual int Finish() = 0;
  virtual int Uninit() = 0;
  virtual void SetSampleRate(int rate) = 0;
  virtual void SetBitrate(int bitrate) = 0;
  virtual int GetBitrate() = 0;
  virtual void SetComplexity(int complexity) = 0;
  virtual int GetComplexity() = 0;

  // The id of a type name, or -1.
  static int TypeFromName(const char* name);
  // The table's own spelling of a type id, or null outside 0..4.
  static const char* NameFromType(int id);
  // A new encoder for ids 0 and 1; null for every other id.
  static DataEncoder* Create(int id);
  // Deletes the encoder `*encoder` points to; the pointer is left as it is.
  static void Destroy(DataEncoder** encoder);
};

}  // namespace ruksdk

#endif  // ORV_RUKSDK_DATA_ENCODER_H_
