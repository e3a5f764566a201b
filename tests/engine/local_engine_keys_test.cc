// The local engine's upload bookkeeping on its own: each upload the local
// engine reports done is counted once, by its kind, and a counted upload is
// not asked for again at a session start; a keyword upload notice carries
// the context's text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/orv_config.h"
#include "engine/dialog_config.h"
#include "engine/local_engine_keys.h"
#include "engine/vad_modes.h"
#include "support/log_capture.h"

namespace {

using namespace orv;        // NOLINT
using namespace orv::test;  // NOLINT
using Upload = LocalEngineKeys::Upload;

// The rows share one LocalEngineKeys, so the expected numbers are running totals and the row order
// matters. Here state 2 is what moves a count: rawkws_in_aec_on leaves the last one at 0 in state
// 1, takes it to 1 in state 2 and leaves it there in state 3.
TEST(LocalEngineKeysTest, UploadsCountedPerKindAndState) {
  struct Row {
    const char* tag;
    int32_t state;
    int32_t kws;
    int32_t vad;
    int32_t aec;
  };
  // The counts after each notice, in order.
  const Row rows[] = {
      {"rawvad_in", 1, 0, 0, 0},        {"rawvad_in", 2, 0, 1, 0},        {"rawkws_in", 2, 1, 1, 0},
      {"rawkws_in_susp", 2, 2, 1, 0},   {"rawkws_in_aec_on", 1, 2, 1, 0}, {"rawkws_in_aec_on", 2, 2, 1, 1},
      {"rawkws_in_aec_on", 3, 2, 1, 1}, {"other", 2, 2, 1, 1},            {nullptr, 2, 2, 1, 1},
  };
  LogCapture capture;
  LocalEngineKeys keys;
  char buffer[64] = {};
  for (const Row& row : rows) {
    // A std::string cannot be built from a null pointer, so the last row needs a printable name;
    // OnUpload still gets the null itself.
    SCOPED_TRACE(std::string(row.tag != nullptr ? row.tag : "(null)") + " " + std::to_string(row.state));
    keys.OnUpload(row.tag, buffer, sizeof(buffer), row.state, Context());
    EXPECT_EQ(keys.UploadCount(Upload::kKws), row.kws);
    EXPECT_EQ(keys.UploadCount(Upload::kVad), row.vad);
    EXPECT_EQ(keys.UploadCount(Upload::kAec), row.aec);
  }
  EXPECT_TRUE(capture.Contains("null module_tag, oops"));
}

TEST(LocalEngineKeysTest, CountedUploadNotAskedForAgain) {
  OrvConfig product;
  DialogConfig dialog;
  dialog.SetVadMode(kVadModeWuwFirst);
  dialog.SetKwsZubUpload(1);
  dialog.SetVadInZubUpload(1);
  LocalEngineKeys keys;
  {
    LogCapture capture;
    keys.WriteUploadKeys(dialog, product);
    EXPECT_EQ(capture.Count("enable kws zubupload"), 1u);
    EXPECT_EQ(capture.Count("enable vad zubupload"), 1u);
  }
  // The null buffer of size 0 does not keep the notice from counting. The dialog's setting stays
  // 1, so it is the count that silences the keyword request below.
  keys.OnUpload("rawkws_in", nullptr, 0, 2, Context());
  {
    LogCapture capture;
    keys.WriteUploadKeys(dialog, product);
    EXPECT_EQ(capture.Count("enable kws zubupload"), 0u);
    EXPECT_EQ(capture.Count("disable kws zubupload"), 0u);
    EXPECT_EQ(capture.Count("enable vad zubupload"), 1u);
  }
}

TEST(LocalEngineKeysTest, KeywordUploadNoticeCarriesContextText) {
  Context context;
  context.system_media_volume = "30";
  const std::string text = "system_media_volume: 30 ";
  LocalEngineKeys keys;
  EXPECT_EQ(keys.UploadInfoText(context), text);
  char buffer[64];
  // The text is 24 characters long, so byte 24 still holding 0xAA shows that no terminating zero
  // follows it.
  std::memset(buffer, 0xAA, sizeof(buffer));
  keys.OnUpload("rawkws_in_aec_on", buffer, sizeof(buffer), 1, context);
  EXPECT_EQ(std::string(buffer, text.size()), text);
  EXPECT_EQ(static_cast<uint8_t>(buffer[text.size()]), 0xAA);
  // State 1 fills the buffer but does not count.
  EXPECT_EQ(keys.UploadCount(Upload::kAec), 0);
}

}  // namespace
