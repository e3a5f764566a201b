// Result codes of the cloud transport. The wrappers translate them into the
// SDK's 240xxx codes; a socket read failure carries the system error number.
#ifndef ORV_TRANSPORT_KIV_CODES_H_
#define ORV_TRANSPORT_KIV_CODES_H_

#include <cstdint>

namespace transport {

constexpr int32_t kKivErrTls = 10000012;        // TLS set-up or handshake failed
constexpr int32_t kKivErrUpgrade = 10000014;    // writing the upgrade or reading its response failed
constexpr int32_t kKivErrResolve = 10000015;    // host lookup failed, or not a dotted IPv4 address
constexpr int32_t kKivErrBadStatus = 10000016;  // upgrade status not 101, or a bad accept key
constexpr int32_t kKivErrConnect = 10000017;    // TCP connect (or a send) failed
constexpr int32_t kKivErrBadUrl = 10000018;     // the URL has none of the accepted forms

}  // namespace transport

#endif  // ORV_TRANSPORT_KIV_CODES_H_
