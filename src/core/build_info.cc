/*
 * Supplies the build date and revision text from values fixed at build time, reshaping a
 * configured date into the form of __DATE__.
 */
#include "core/build_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/build_info_values.h"  // generated at configure time

namespace {

#ifdef ORV_BUILD_DATE
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t kFixedDateDigits = 8;  // YYYYMMDD

// The fixed date "YYYYMMDD" in the compiler's form "Mmm dd yyyy".
struct FixedDate {
  char text[sizeof("Mmm dd yyyy") + 8] = {};
  FixedDate() {
    const char* digits = ORV_BUILD_DATE;
    // A value that is not eight characters long is copied as it stands, cut to 19 characters if
    // longer.
    if (std::strlen(digits) != kFixedDateDigits) {
      std::snprintf(text, sizeof(text), "%s", digits);
      return;
    }
    char year[5] = {digits[0], digits[1], digits[2], digits[3], '\0'};
    char month[3] = {digits[4], digits[5], '\0'};
    char day[3] = {digits[6], digits[7], '\0'};
    const int month_number = std::atoi(month);
    const char* month_name = (month_number >= 1 && month_number <= 12) ? kMonthNames[month_number - 1] : "???";
    std::snprintf(text, sizeof(text), "%s %2d %s", month_name, std::atoi(day), year);
  }
};
#endif

}  // namespace

const char* OrvBuildDate() {
#ifdef ORV_BUILD_DATE
  // Built once, on the first call; being static, its text outlives the call that returns it.
  static const FixedDate date;
  return date.text;
#else
  return __DATE__;
#endif
}

const char* OrvBuildDescription() { return ORV_BUILD_DESCRIPTION; }
