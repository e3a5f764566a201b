// What a language binding over the C-level API (api/orv_api.h) tells the SDK
// of itself; not part of the API.

#ifndef ORV_API_ORV_BINDING_H_
#define ORV_API_ORV_BINDING_H_

namespace orvsdk {

// Called by a binding before its first initialisation: its dialog callbacks
// hand what they are given to the binding's own threads, which never run
// the application beside a callback (the binding keeps that rule itself).
// A dialog release of any thread that meets the audio source's thread
// inside the binding's audio callback then delivers the pause and the close
// itself, through the binding's audio-state callback, before it returns.
// Process-wide; the dialog initialisations that follow take it.
void SetBindingCallbacks();
// True once SetBindingCallbacks was called.
bool BindingCallbacks();

}  // namespace orvsdk

#endif  // ORV_API_ORV_BINDING_H_
