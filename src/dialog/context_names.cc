/*
 * Turns the numeric settings of a dialog configuration into fixed texts. The results are string
 * literals, so a caller never frees them; an unlisted number yields a default text, except for the
 * field mode, where null makes FillDialogContext remove the parameter.
 */
#include "dialog/context_names.h"

namespace orv {

namespace {
constexpr int32_t kFieldModeFar = 1;
constexpr int32_t kFieldModeNear = 2;
}  // namespace

const char* NetworkTypeText(int32_t type) {
  switch (type) {
    case 1:
      return "2G";
    case 2:
      return "3G";
    case 3:
      return "4G";
    case 4:
      return "mobile_further";
    case 5:
      return "wifi";
    case 6:
      return "eth";
    default:
      return "unknown";
  }
}

const char* DialectText(int32_t dialect) {
  switch (dialect) {
    case 1:
      return "cn_henan";
    case 2:
      return "cn_sichuan";
    case 3:
      return "cn_yueyu";
    default:
      return "cn_mandarin";
  }
}

const char* FieldModeText(int32_t mode) {
  if (mode == kFieldModeNear) return "nearfield";
  if (mode == kFieldModeFar) return "farfield";
  return nullptr;
}

}  // namespace orv
