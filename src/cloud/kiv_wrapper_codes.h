// The SDK codes the cloud wrappers and the text dialog report, and the
// translation of the cloud client's failure codes into them.
#ifndef ORV_CLOUD_KIV_WRAPPER_CODES_H_
#define ORV_CLOUD_KIV_WRAPPER_CODES_H_

#include <cstdint>

class KivEvent;

namespace kiv_wrapper {

constexpr int32_t kDaRequestNotCreated = 240060;  // the text dialog's request cannot be created
constexpr int32_t kDaExecuteFailed = 240061;      // the dialog command cannot be executed
constexpr int32_t kNoFailureEvent = 240062;       // a failure callback without an event
constexpr int32_t kTlsFailed = 240063;            // 10000012
constexpr int32_t kCode10000013 = 240064;         // 10000013
constexpr int32_t kUpgradeFailed = 240065;        // 10000014
constexpr int32_t kHostLookupFailed = 240066;     // 10000015
constexpr int32_t kConnectFailed = 240067;        // 10000017
constexpr int32_t kUpgradeStatusFailed = 240068;  // 10000016
constexpr int32_t kChannelClosed = 240069;        // 10000018, and a server close
constexpr int32_t kDirectHostFailed = 240071;     // 10000024

// 10000012..10000018 and 10000024 become their 240xxx codes (note that
// 10000016 gives 240068 and 10000017 gives 240067); every other status is
// passed on unchanged.
int32_t TranslateStatus(int32_t status);
// The translated status of a failure event; 240062 without an event.
int32_t TranslateFailure(const KivEvent* event);

}  // namespace kiv_wrapper

#endif  // ORV_CLOUD_KIV_WRAPPER_CODES_H_
