// The texts a dialog start writes into the speech engine's request context:
// network type, dialect and field mode of a dialog configuration.
// Thread-safety: pure functions.
#ifndef ORV_DIALOG_CONTEXT_NAMES_H_
#define ORV_DIALOG_CONTEXT_NAMES_H_

#include <cstdint>

namespace orv {

// 1 "2G", 2 "3G", 3 "4G", 4 "mobile_further", 5 "wifi", 6 "eth", any other "unknown".
const char* NetworkTypeText(int32_t type);
// 0 "cn_mandarin", 1 "cn_henan", 2 "cn_sichuan", 3 "cn_yueyu", any other "cn_mandarin".
const char* DialectText(int32_t dialect);
// The context parameter "orv_fieldmode": 2 "nearfield", 1 "farfield", any
// other none (null).
const char* FieldModeText(int32_t mode);

}  // namespace orv

#endif  // ORV_DIALOG_CONTEXT_NAMES_H_
