/*
 * Maps encoder type names to ids and back, and creates the encoder for an id; the caller owns that
 * object until it passes it to Destroy.
 */
#include "ruksdk/data_encoder.h"

#include <strings.h>

#include "ruksdk/corv_opus_encoder.h"
#include "ruksdk/ogg_opus_encoder.h"

namespace ruksdk {
namespace {

// Indexed by EncoderType, so the order must follow the enum: "feat" at position 3 is
// kEncoderTypeFeat.
constexpr const char* kTypeNames[kEncoderTypeCount] = {"opus", "opu", "pcm", "feat", "none"};

}  // namespace

int DataEncoder::TypeFromName(const char* name) {
  if (name == nullptr) return -1;
  for (int id = 0; id < kEncoderTypeCount; ++id) {
    if (strcasecmp(name, kTypeNames[id]) == 0) return id;
  }
  return -1;
}

const char* DataEncoder::NameFromType(int id) {
  return id >= 0 && id < kEncoderTypeCount ? kTypeNames[id] : nullptr;
}

DataEncoder* DataEncoder::Create(int id) {
  switch (id) {
    case kEncoderTypeOggOpus:
      return new OggOpusDataEncoderImpl();
    case kEncoderTypeOpu:
      return new CorvOpusDataEncoderImpl();
    default:
      return nullptr;
  }
}

// Clear the variable before passing it again, or the same object is deleted twice.
void DataEncoder::Destroy(DataEncoder** encoder) {
  if (encoder == nullptr || *encoder == nullptr) return;
  delete *encoder;  // the destructor is virtual: the concrete class is freed
}

}  // namespace ruksdk
