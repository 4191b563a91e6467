/*
 * Formats Unix seconds as HTTP date text and reads such text back, in UTC and with fixed English
 * names, so the process locale has no influence. Reading is driven by form strings: each attempt
 * walks one form with a fresh cursor over the whole text and fills a broken-down time. That time
 * is range-checked before it becomes seconds. Nothing is shared between calls except constant
 * tables.
 */
#include "server/http_date.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vidmora::server {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The forms HTTP allows, tried in order. Directives: %a short day name, %A long day name,
// %d two-digit day, %e day padded with a space or a zero, %b month name, %Y four-digit
// year, %y two-digit year (69-99 are 19xx), %T hh:mm:ss; anything else stands for itself.
// The day's name is read but not checked against the date.
constexpr std::array<std::string_view, 3> kDateForms = {
    "%a, %d %b %Y %T GMT",  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    "%A, %d-%b-%y %T GMT",  // RFC 850:     Sunday, 06-Nov-94 08:49:37 GMT
    "%a %b %e %T %Y",       // asctime:     Sun Nov  6 08:49:37 1994
};

// A tiny cursor over the date text; every step fails softly by clearing `good`.
struct DateScanner {
    // A view of the part not yet read; the caller's characters must outlive the scanner.
    std::string_view text;
    bool good = true;

    void literal(std::string_view want) {
        if (good && text.substr(0, want.size()) == want)
            text.remove_prefix(want.size());
        else
            good = false;
    }
    // Takes exactly `count` digits, with no sign or space allowed. The 0 returned on failure is
    // only a filler, so `good` must be checked before the value is used.
    int digits(std::size_t count) {
        if (!good || text.size() < count) return good = false, 0;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (text[i] < '0' || text[i] > '9') return good = false, 0;
            value = value * 10 + (text[i] - '0');
        }
        text.remove_prefix(count);
        return value;
    }
    int spacePaddedDay() {
        if (good && !text.empty() && text.front() == ' ') {
            text.remove_prefix(1);
            return digits(1);
        }
        return digits(2);
    }
    // Returns the index of the matching name, ignoring case, unlike literal(). The length check
    // comes first because the view need not end in a NUL.
    template <std::size_t N>
    int name(const std::array<const char*, N>& names) {
        for (std::size_t i = 0; good && i < N; ++i) {
            std::size_t len = std::strlen(names[i]);
            if (text.size() >= len && ::strncasecmp(text.data(), names[i], len) == 0) {
                text.remove_prefix(len);
                return static_cast<int>(i);
            }
        }
        good = false;
        return 0;
    }
    void clock(std::tm& tm) {
        tm.tm_hour = digits(2);
        literal(":");
        tm.tm_min = digits(2);
        literal(":");
        tm.tm_sec = digits(2);
    }
};

// Must run before timegm, which would quietly turn 31 Feb into a day in March. The month has to be
// 0 to 11 already, since it indexes the table. 1900 is not a leap year, 2000 is; a leap second
// (:60) is refused.
bool validDate(const std::tm& tm) {
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = tm.tm_year + 1900;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int maxDay = tm.tm_mon == 1 && !leap ? 28 : kMonthDays[tm.tm_mon];
    return tm.tm_mday >= 1 && tm.tm_mday <= maxDay && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 60;
}

std::optional<std::int64_t> parseDateForm(std::string_view form, std::string_view text) {
    DateScanner s{text};
    std::tm tm{};
    for (std::size_t i = 0; i < form.size() && s.good; ++i) {
        if (form[i] != '%' || i + 1 == form.size()) {
            s.literal(form.substr(i, 1));
            continue;
        }
        switch (form[++i]) {
            case 'a':
                s.name(kDays);
                break;
            case 'A':
                s.name(kLongDays);
                break;
            case 'd':
                tm.tm_mday = s.digits(2);
                break;
            case 'e':
                tm.tm_mday = s.spacePaddedDay();
                break;
            case 'b':
                tm.tm_mon = s.name(kMonths);
                break;
            case 'Y':
                tm.tm_year = s.digits(4) - 1900;
                break;
            case 'y': {
                int yy = s.digits(2);
                // tm_year counts from 1900: 94 stays 94 (1994), while 24 becomes 124 (2024).
                tm.tm_year = yy >= 69 ? yy : yy + 100;
                break;
            }
            case 'T':
                s.clock(tm);
                break;
            default:
                s.good = false;
                break;
        }
    }
    // Leftover text fails the form too, so a valid date followed by anything else is refused.
    if (!s.good || !s.text.empty() || !validDate(tm)) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                  tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// "Sunday, 06-Nov-94 ..." fails the first form, where "Sun" matches but "d" is not the comma, and
// is then read from its start by the second. The test is for presence, not value, so the epoch
// itself (0) counts as success.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    for (std::string_view form : kDateForms)
        if (auto t = parseDateForm(form, text)) return t;
    return std::nullopt;
}

}  // namespace vidmora::server
