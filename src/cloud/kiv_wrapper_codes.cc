/*
 * Turns the cloud client's failure statuses into SDK codes through one fixed switch, which the
 * event form also uses after dealing with a missing event.
 */
#include "cloud/kiv_wrapper_codes.h"

#include "cloud/kiv_event.h"

namespace kiv_wrapper {

int32_t TranslateStatus(int32_t status) {
  switch (status) {
    case 10000012: return orv::kTlsFailed;
    case 10000013: return orv::kCode10000013;
    case 10000014: return orv::kUpgradeFailed;
    case 10000015: return orv::kHostLookupFailed;
    case 10000016: return orv::kUpgradeStatusFailed;
    case 10000017: return orv::kConnectFailed;
    case 10000018: return orv::kChannelClosed;
    case 10000024: return orv::kDirectHostFailed;
    // For example, 10000019 has no case and comes back as 10000019.
    default: return status;
  }
}

int32_t TranslateFailure(const KivEvent* event) {
  return event == nullptr ? orv::kNoFailureEvent : TranslateStatus(event->getStatusCode());
}

}  // namespace kiv_wrapper
