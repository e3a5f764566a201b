/* The C-level API header compiled as C: the records can be filled and every
 * function can be named from C. */
#include "api/orv_api.h"

#include <stddef.h>

static void OnEvent(void* user_data, int32_t event, int64_t dialog_event, const char* kws_result,
                    const char* asr_result, bool finish, int32_t code) {
  (void)user_data, (void)event, (void)dialog_event, (void)kws_result, (void)asr_result, (void)finish, (void)code;
}

static void OnTtsEvent(void* user_data, int event, const char* task_id, int code) {
  (void)user_data, (void)event, (void)task_id, (void)code;
}

typedef void (*AnyFn)(void);

/* The number of C-level functions seen from C (17), or 0 when a record does
 * not hold what was put in it. */
int orv_c_header_check(void) {
  OrvDialogCallbacks dialog = {OnEvent, NULL, NULL, NULL, NULL, NULL, NULL};
  OrvTtsCallbacks tts = {OnTtsEvent, NULL, NULL, NULL, NULL};
  OrvAsyncCallback async = {NULL, NULL};
  const AnyFn functions[] = {
      (AnyFn)orv_initialize,   (AnyFn)orv_release,        (AnyFn)orv_dialog_start,
      (AnyFn)orv_text_dialog_start, (AnyFn)orv_dialog_cancel, (AnyFn)orv_dialog_resume,
      (AnyFn)orv_set_param,    (AnyFn)orv_set_params,     (AnyFn)orv_get_version,
      (AnyFn)orv_tts_initialize, (AnyFn)orv_tts_release,  (AnyFn)orv_tts_play,
      (AnyFn)orv_tts_cancel,   (AnyFn)orv_tts_pause,      (AnyFn)orv_tts_resume,
      (AnyFn)orv_tts_set_param, (AnyFn)orv_tts_get_param,
  };
  int count = 0;
  size_t i;
  if (dialog.event != OnEvent || tts.event != OnTtsEvent || async.completion != NULL) return 0;
  for (i = 0; i < sizeof(functions) / sizeof(functions[0]); ++i) {
    if (functions[i] != NULL) ++count;
  }
  return count;
}
