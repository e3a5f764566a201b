#include "cloud/kiv_wrapper_codes.h"

#include "cloud/kiv_event.h"

namespace kiv_wrapper {

int32_t TranslateStatus(int32_t status) {
  switch (status) {
    case 10000012: return kTlsFailed;
    case 10000013: return kCode10000013;
    case 10000014: return kUpgradeFailed;
    case 10000015: return kHostLookupFailed;
    case 10000016: return kUpgradeStatusFailed;
    case 10000017: return kConnectFailed;
    case 10000018: return kChannelClosed;
    case 10000024: return kDirectHostFailed;
    default: return status;
  }
}

int32_t TranslateFailure(const KivEvent* event) {
  return event == nullptr ? kNoFailureEvent : TranslateStatus(event->getStatusCode());
}

}  // namespace kiv_wrapper
