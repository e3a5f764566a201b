// The local engine's parameter vocabulary: 167 names in six families, each
// identified by its position. The engine's record and routing and the
// recognizer's configuration look names up here.
//
// Thread-safety: constant data.
#ifndef ORV_RUKSDK_PARAM_NAMES_H_
#define ORV_RUKSDK_PARAM_NAMES_H_

namespace ruksdk {

constexpr int kParamNameCount = 167;
// Longest name: names live in 64-byte slots.
constexpr int kParamNameSlot = 64;

// First and last index of each family.
constexpr int kCeiFamilyFirst = 0;
constexpr int kCeiFamilyLast = 29;         // cei_param_end
constexpr int kCeiSettableLast = 28;       // cei_param_zub_req_id
constexpr int kAspFamilyFirst = 30;
constexpr int kAspFamilyLast = 66;
constexpr int kVadFamilyFirst = 67;
constexpr int kKwsFamilyLast = 120;
constexpr int kSrFamilyFirst = 121;        // sr_param_start
constexpr int kSrFamilyLast = 145;         // sr_param_count
constexpr int kZubFamilyFirst = 146;
constexpr int kZubFamilyLast = 165;
constexpr int kCeiParamCountIndex = 166;   // cei_param_count

// The name at `index`, or null outside 0..166.
const char* ParamName(int index);
// The index of `name` among indexes first..last (whole-string comparison),
// or -1.
int FindParam(const char* name, int first, int last);

}  // namespace ruksdk

#endif  // ORV_RUKSDK_PARAM_NAMES_H_
