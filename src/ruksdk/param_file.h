// Reading and answering parameters as text, shared by the engine's and the
// recognizer's configuration records: loading one family object of a JSON
// configuration file, and copying a value's text into a caller's buffer.
//
// Thread-safety: the functions keep no state; `set` runs on the caller's
// thread.
#ifndef ORV_RUKSDK_PARAM_FILE_H_
#define ORV_RUKSDK_PARAM_FILE_H_

#include <functional>
#include <string>

namespace ruksdk {

// Reads the JSON file at `path` and hands each member of its object `family`
// that is named at an index first..last of the parameter table, in table
// order, to `set` as text: a string as it stands, a number or boolean as its
// JSON text. A file that cannot be read changes nothing, silently. A file
// that is no JSON object, a missing family object, and members without a text
// form (arrays, objects) are logged under `tag`; null members are skipped.
void LoadParamFile(const std::string& path, const char* family, int first, int last, const char* tag,
                   const std::function<void(const char* name, const std::string& value)>& set);

// Copies `text` and its terminator into `buffer` when its `length` bytes hold
// them; otherwise the buffer is left untouched. Logs the outcome under `tag`.
void CopyParamText(const char* tag, const char* name, const std::string& text, char* buffer, int length);

}  // namespace ruksdk

#endif  // ORV_RUKSDK_PARAM_FILE_H_
