/*
 * Measures how fast audio is processed: clock readings around each frame add up to processing
 * time, which is divided by the audio time reported through AddAudio. A round runs BeginUtterance,
 * then pairs of BeginFrame and EndFrame with AddAudio beside them, then EndUtterance, which folds
 * the round into running sums. Reset clears the round and the sums.
 */
#include "pemb/rtf_stat.h"

#include <utility>

#include "pemb/logger.h"
#include "pemb/utils.h"

namespace pemb {

RtfStat::RtfStat(std::function<double()> clock) : clock_(std::move(clock)) {}

double RtfStat::Now() const { return clock_ ? clock_() : NowMs(); }

void RtfStat::Reset() {
  utterance_start_ = utterance_end_ = frame_start_ = frame_end_ = 0;
  utterance_audio_ = utterance_elapsed_ = elapsed_sum_ = frame_time_ = 0;
  utterance_processing_ = processing_sum_ = audio_sum_ = 0;
  utterances_ = frames_ = 0;
}

void RtfStat::BeginUtterance() {
  utterance_start_ = Now();
  utterance_audio_ = 0;
  utterance_processing_ = 0;
  frames_ = 0;
}

void RtfStat::BeginFrame() { frame_start_ = Now(); }

// The span since the last BeginFrame counts as processing, so waiting between frames stays out of
// the factor. The logged average covers closed utterances alone, since the sums change in
// EndUtterance.
void RtfStat::EndFrame(const char* tag) {
  frame_end_ = Now();
  frame_time_ = frame_end_ - frame_start_;
  utterance_processing_ += frame_time_;
  ++frames_;
  if (frames_ % kFramesPerRtfLine == 0) {
    LogInfo(tag, "utterance rtf: %f, average rtf: %f, round: %lld, frame: %lld", UtteranceRtf(), AverageRtf(),
            static_cast<long long>(utterances_), static_cast<long long>(frames_));
  }
}

void RtfStat::AddAudio(double ms) { utterance_audio_ += ms; }

void RtfStat::EndUtterance(const char* tag) {
  utterance_end_ = Now();
  utterance_elapsed_ = utterance_end_ - utterance_start_;
  // Summed before logging, so the averages below include this utterance.
  processing_sum_ += utterance_processing_;
  audio_sum_ += utterance_audio_;
  elapsed_sum_ += utterance_elapsed_;
  ++utterances_;
  LogInfo(tag, "utterance rtf: %f, average rtf: %f, round: %lld, frame: %lld", UtteranceRtf(), AverageRtf(),
          static_cast<long long>(utterances_), static_cast<long long>(frames_));
  LogInfo(tag, "utterance response: %fms, average response: %fms", UtteranceResponse(), AverageResponse());
  LogInfo(tag, "utterance elapsed time: %fms, average elapsed time: %fms", utterance_elapsed_,
          utterances_ > 0 ? elapsed_sum_ / static_cast<double>(utterances_) : 0.0);
}

// 500 ms of processing for 2000 ms of audio gives 0.25; without audio the factor is 0.
double RtfStat::UtteranceRtf() const { return utterance_audio_ != 0 ? utterance_processing_ / utterance_audio_ : 0; }
double RtfStat::AverageRtf() const { return audio_sum_ != 0 ? processing_sum_ / audio_sum_ : 0; }
// Goes negative when the audio is fed faster than it plays.
double RtfStat::UtteranceResponse() const { return utterance_elapsed_ - utterance_audio_; }
double RtfStat::AverageResponse() const {
  return utterances_ > 0 ? (elapsed_sum_ - audio_sum_) / static_cast<double>(utterances_) : 0;
}

}  // namespace pemb
