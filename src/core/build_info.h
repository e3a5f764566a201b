// The values fixed when the library is built: the build date and the
// description of the source revision. They live in a translation unit of
// their own (build_info.cc), so that only it is rebuilt when they change.
//
// Thread-safety: both functions may be called from any thread; the texts
// live until the process ends.
#ifndef ORV_CORE_BUILD_INFO_H_
#define ORV_CORE_BUILD_INFO_H_

// The build date in the compiler's form: month abbreviation, day (a day below
// 10 with a leading space) and year, "Dec 17 2020". The compiler's date
// unless the build fixes it (ORV_BUILD_DATE, YYYYMMDD).
const char* OrvBuildDate();

// One line naming the source revision:
// "[sha1]:<sha1> [author]:<name> [time]:<time> [commit]:<subject> [branch]:<branch>"
const char* OrvBuildDescription();

#endif  // ORV_CORE_BUILD_INFO_H_
