// The translation of the cloud client's failure codes into the SDK codes
// the cloud wrappers report (core/orv_codes.h).
#ifndef ORV_CLOUD_KIV_WRAPPER_CODES_H_
#define ORV_CLOUD_KIV_WRAPPER_CODES_H_

#include <cstdint>

#include "core/orv_codes.h"

class KivEvent;

namespace kiv_wrapper {

// 10000012..10000018 and 10000024 become their 240xxx codes (note that
// 10000016 gives 240068 and 10000017 gives 240067); every other status is
// passed on unchanged.
int32_t TranslateStatus(int32_t status);
// The translated status of a failure event; 240062 without an event.
int32_t TranslateFailure(const KivEvent* event);

}  // namespace kiv_wrapper

#endif  // ORV_CLOUD_KIV_WRAPPER_CODES_H_
