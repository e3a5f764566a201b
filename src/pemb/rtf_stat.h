// Real-time-factor statistics of one audio processor: processing time against
// audio time, per utterance and over all utterances.
//
// Thread-safety: none; one owner at a time.
#ifndef ORV_PEMB_RTF_STAT_H_
#define ORV_PEMB_RTF_STAT_H_

#include <cstdint>
#include <functional>

namespace pemb {

class RtfStat {
 public:
  // Frames between two rtf lines of EndFrame.
  static constexpr int64_t kFramesPerRtfLine = 100;

  // `clock` answers the time in milliseconds; the default is NowMs.
  explicit RtfStat(std::function<double()> clock = nullptr);

  void Reset();
  void BeginUtterance();
  void BeginFrame();
  void EndFrame(const char* tag);
  void AddAudio(double ms);
  // Closes the utterance and logs its three summary lines under `tag`.
  void EndUtterance(const char* tag);

  double UtteranceRtf() const;
  double AverageRtf() const;
  double UtteranceResponse() const;
  double AverageResponse() const;

 private:
  double Now() const;

  std::function<double()> clock_;
  double utterance_start_ = 0;
  double utterance_end_ = 0;
  double frame_start_ = 0;
  double frame_end_ = 0;
  double utterance_audio_ = 0;
  double utterance_elapsed_ = 0;
  double elapsed_sum_ = 0;
  double frame_time_ = 0;
  double utterance_processing_ = 0;
  double processing_sum_ = 0;
  double audio_sum_ = 0;
  int64_t utterances_ = 0;
  int64_t frames_ = 0;
};

}  // namespace pemb

#endif  // ORV_PEMB_RTF_STAT_H_
