// Texts the speech engine reads from the cloud's reports and writes into
// its context and keyword reports.
#ifndef ORV_ENGINE_ASR_ENGINE_TEXTS_H_
#define ORV_ENGINE_ASR_ENGINE_TEXTS_H_

#include <string>

namespace orv {
namespace asr_texts {

// Number formatting of the keyword reports: a text stream's default (six
// significant digits, no trailing zeros).
std::string ToString(double value);
std::string FloatToString(float value);
// The task id of a cloud text ("header"."task_id"); empty (logged) when
// the text has none.
std::string ReadTaskId(const std::string& text);

}  // namespace asr_texts
}  // namespace orv

#endif  // ORV_ENGINE_ASR_ENGINE_TEXTS_H_
