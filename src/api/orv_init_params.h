// Reading the application's initialisation parameters.
//
// The text is one JSON object whose values are JSON strings; the known keys
// are visited in a fixed order and copied into a parameter map. "workspace"
// and "device_id" are required: one that is absent, not a string or empty
// ends the walk with a failure (keys before it stay in the map). An optional
// key that fails is skipped. The values of "token" and "ak_secret" never
// reach a log line.
//
// Thread-safety: free of shared state.
#ifndef ORV_API_ORV_INIT_PARAMS_H_
#define ORV_API_ORV_INIT_PARAMS_H_

#include <cstdint>
#include <map>
#include <string>

namespace orvsdk {

// True when the text was accepted; `params` gets the accepted keys.
bool ParseInitParams(const char* text, std::map<std::string, std::string>* params);

}  // namespace orvsdk

#endif  // ORV_API_ORV_INIT_PARAMS_H_
