#include "core/util/time.hpp"

#include "core/util/elapsed.hpp"

#include <fmt/format.h>

namespace vlm::util {

namespace {

struct Civil {
  int year;
  unsigned month;
  unsigned day;
};

Civil civil_of(std::chrono::sys_days days) {
  const std::chrono::year_month_day ymd{days};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_timestamp(Clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when);
  const auto days = floor<std::chrono::days>(ms);
  const auto civil = civil_of(sys_days{days});
  const hh_mm_ss<milliseconds> tod{ms - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", civil.year, civil.month, civil.day, tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string now_timestamp() { return format_timestamp(Clock::now()); }

std::string format_timestamp_offset(Clock::time_point when) {
  using namespace std::chrono;
  const auto ns = floor<nanoseconds>(when);
  const auto days = floor<std::chrono::days>(ns);
  const auto civil = civil_of(sys_days{days});
  const hh_mm_ss<nanoseconds> tod{ns - days};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", civil.year, civil.month, civil.day,
                                 tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto fraction = tod.subseconds().count();
  if (fraction != 0) {
    int digits_shown = 9;
    while (digits_shown > 3 && fraction % 1000 == 0) {
      fraction /= 1000;
      digits_shown -= 3;
    }
    text += fmt::format(".{:0{}}", fraction, digits_shown);
  }
  return text + "+00:00";
}

std::string now_timestamp_offset() { return format_timestamp_offset(Clock::now()); }

std::string utc_date(Clock::time_point when) {
  const auto civil = civil_of(std::chrono::floor<std::chrono::days>(when));
  return fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
}

std::optional<Clock::time_point> parse_timestamp(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::int64_t value = 0;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) {
        value = value * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 9; ++i) value *= 10;
    frac = nanoseconds{value};
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + frac - offset;
  return time_point_cast<Clock::duration>(tp);
}

std::optional<std::int64_t> elapsed_ms_between(std::string_view start, std::string_view end) {
  const auto from = parse_timestamp(start);
  const auto to = parse_timestamp(end);
  if (!from || !to) return std::nullopt;
  if (*to < *from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count();
}

}  // namespace vlm::util
