// Result codes of the cloud protocol layer (the transport's own are in
// transport/kiv_codes.h). The wrappers translate them into the SDK's 240xxx
// codes.
#ifndef ORV_CLOUD_CLOUD_CODES_H_
#define ORV_CLOUD_CLOUD_CODES_H_

#include <cstdint>

constexpr int32_t kKivErrUnsupportedMode = 10000010;  // no session or parameters for the mode
constexpr int32_t kKivErrInvalidResponse = 10000011;  // a server message without the members we read
constexpr int32_t kKivErrUnknownEvent = 10000022;     // a server event name we do not know
constexpr int32_t kKivErrDirectHostFailed = 10000024; // the direct address failed; retrying by name
constexpr int32_t kKivErrJsonReader = 10000031;       // a server text message that is not JSON

// The status of a successful server event.
constexpr int32_t kKivStatusSuccess = 20000000;

#endif  // ORV_CLOUD_CLOUD_CODES_H_
