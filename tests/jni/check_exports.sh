#!/usr/bin/env bash
# Checks what liborv.so exports: JNI_OnLoad, the C-level API (orv_*), the
# synthesis interface (ttssdk_*) and the normaliser's operations, and nothing
# else (no C++ symbol). $1: nm, $2: the library.
set -euo pipefail
nm_tool=$1
library=$2
exported=$("$nm_tool" -D --defined-only "$library" | awk '{print $3}' | sort)
status=0
for required in JNI_OnLoad orv_initialize orv_release orv_dialog_start orv_text_dialog_start orv_dialog_cancel \
    orv_dialog_resume orv_set_param orv_set_params orv_get_version ttssdk_initialize ttssdk_release ttssdk_play \
    ttssdk_cancel ttssdk_pause ttssdk_resume ttssdk_set_param ttssdk_get_param norm_create norm_start norm_flow stop; do
  if ! grep -qx "$required" <<<"$exported"; then
    echo "missing export: $required"
    status=1
  fi
done
unexpected=$(grep -Ev '^(JNI_OnLoad|orv_[a-z_]+|ttssdk_[a-z_]+|norm_create|norm_start|norm_flow|stop)$' <<<"$exported" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"
  echo "$unexpected" | head -20
  echo "($(wc -l <<<"$unexpected") in all)"
  status=1
fi
[ "$status" -eq 0 ] && echo "liborv.so exports $(wc -l <<<"$exported") entry points"
exit "$status"
