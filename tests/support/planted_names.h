// The personal names the stand-in keys a payload with ("plantnames"), of an
// ordinary word's shape: a contacts map's keys, place names, an e-mail's
// local part, user and device names, words the user said, a dotted name, a
// 40-byte name and a name with six digits (the stand-in's PERSONAL_CONTACTS
// and PERSONAL_NAMES, in that order). A line at the warning level and above
// shows none of them: it holds no four bytes in a row of any (a name
// shorter than that, not as a JSON name either).
#ifndef ORV_TESTS_SUPPORT_PLANTED_NAMES_H_
#define ORV_TESTS_SUPPORT_PLANTED_NAMES_H_

#include <string>
#include <vector>

namespace orv::test {

inline const std::vector<std::string>& PersonalNames() {
  static const std::vector<std::string> names = {
      "Alice", "john_smith", "mom", "Grandma-Rose", "Paris", "Lyon_Part_Dieu", "Rue.Lepic", "jdupont",
      "maria.garcia", "alice_w", "bob-laptop", "Pixel-7-of-Bob", "livingroom_speaker", "pizza", "remind_dentist",
      "user.alice.home", "Margaret_Anne_Thompson_Birthday_Party_24", "flat482913", "Dr_Nguyen", "Kowalski",
      "Sophie", "Oslo", "grandpa.joe", "Tokyo_Office"};
  return names;
}

// The first four bytes in a row of a personal name that `line` holds (a
// shorter name: as a JSON name), or "". In the message the line shows (from
// its first "{") every run is looked for; in the SDK's own words before it
// only runs with a capital, a digit, "." or "-" (its words, such as
// "cannot find service_mode in params", hold runs of small letters and "_");
// runs of digits alone nowhere.
inline std::string PersonalNameBytesIn(const std::string& line) {
  constexpr size_t kRun = 4;
  const size_t brace = line.find('{');
  const std::string message = brace == std::string::npos ? std::string() : line.substr(brace);
  const auto plain = [](const std::string& run) {
    for (char c : run) {
      if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
  };
  for (const std::string& name : PersonalNames()) {
    if (name.size() < kRun) {
      if (line.find("\"" + name + "\"") != std::string::npos) return name;
      continue;
    }
    for (size_t i = 0; i + kRun <= name.size(); ++i) {
      const std::string run = name.substr(i, kRun);
      // Digits alone are in times, thread ids, ports and ids too; the name's
      // other runs hold its digits.
      if (run.find_first_not_of("0123456789") == std::string::npos) continue;
      if ((plain(run) ? message : line).find(run) != std::string::npos) return run + " of " + name;
    }
  }
  return "";
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_PLANTED_NAMES_H_
