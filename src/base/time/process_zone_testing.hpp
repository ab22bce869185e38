#pragma once
// For tests: the process's time zone (TZ, in POSIX form such as "<+08>-8")
// set for the life of the object, for code that reads the zone through the C
// library (SQLite's 'localtime', the system clock's local text).

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace vk::time::testing {

class ScopedProcessTimeZone {
public:
    explicit ScopedProcessTimeZone(const char* tz) {
        if (const char* old = ::getenv("TZ")) m_saved = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedProcessTimeZone() {
        if (m_saved) ::setenv("TZ", m_saved->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedProcessTimeZone(const ScopedProcessTimeZone&) = delete;
    ScopedProcessTimeZone& operator=(const ScopedProcessTimeZone&) = delete;

private:
    std::optional<std::string> m_saved;
};

}  // namespace vk::time::testing
