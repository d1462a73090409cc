/*
 * Spares mod sites repeated and crowded requests by keeping recent replies in memory and handing
 * out timed permits to send. source_cache_key gives the key for a lookup; on a miss,
 * origin_pacer_for_url finds the origin's pacer and acquire_request_slot waits for a slot, which
 * holds its permits until destroyed. Reply headers then set the storage time through
 * response_cache_ttl, while register_throttle and clear_throttle adjust the pacer for later
 * requests. The cache, the map of origins and each pacer have their own mutex, and none of these
 * is held while a thread sleeps until its turn.
 */
#include "web/sources/http_cache.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <ctime>

#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/stop_wait.hpp"

namespace vlm::sources {
namespace {

constexpr unsigned kMaxBackoffDoublings = 5;
constexpr auto kMaxBackoff = std::chrono::seconds(30);

AppError slot_timeout() { return AppError::other(std::string(kSlotTimeoutText)); }

#ifdef VLM_TEST_BUILD
std::mutex g_observer_mutex;
std::function<void()> g_pacing_wait_observer;
#endif

// Sleeps out a cool-down or a spacing gap; true when `stop` ended the wait first.
bool wait_for_turn(Clock::time_point ready, const std::stop_token& stop) {
#ifdef VLM_TEST_BUILD
  // The observer is copied under the lock and called outside it, so it may block or replace itself
  // without deadlock.
  std::function<void()> observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_pacing_wait_observer;
  }
  if (observer) observer();
#endif
  return util::sleep_until_stopped(ready, stop);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kWs = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

// Visible ASCII and tab only.
bool visible_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string_view unquote(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// Digits are checked first, so signs, spaces and an empty text give none; a value past 2^64-1
// fails in from_chars.
std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  if (allow_plus && s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The eight-byte big-endian length marks where a text ends, so "ab" then "c" and "a" then "bc"
// hash differently.
void append_len_prefixed(std::string& out, std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(bytes);
}

void append_u64(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
}

// The later of the spacing and the cool-down decides; a cool-down already past cannot delay
// anything.
Clock::time_point busy_until(const OriginPacer::Snapshot& s) {
  return s.cool_down_until ? std::max(s.next_start, *s.cool_down_until) : s.next_start;
}

// The wall-clock time to a moment, as a monotonic duration (zero when it lies in the past).
Clock::duration until(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now) {
  if (when <= now) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(when - now);
}

int month_index(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  const auto l = util::ascii_lowercase(name);
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (l == kMonths[i]) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::chrono::system_clock::time_point> from_tm(std::tm tm, long offset_seconds) {
  // timegm reads the fields as UTC, whatever the process time zone. Its -1 stands both for an
  // error and for the last second of 1969, so that moment gives none too.
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t - offset_seconds);
}

// RFC 2822: [day-name ","] day month year hour ":" minute [":" second] zone.
std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text) {
  std::vector<std::string_view> words;
  std::string flat(text);
  std::ranges::replace(flat, ',', ' ');
  std::string_view rest(flat);
  while (!(rest = trim(rest)).empty()) {
    const auto sp = rest.find_first_of(" \t");
    words.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp);
  }
  std::size_t i = 0;
  if (!words.empty() && !words[0].empty() && !(words[0][0] >= '0' && words[0][0] <= '9')) {
    // A weekday name: three letters per RFC 2822.
    if (words[0].size() != 3) return std::nullopt;
    i = 1;
  }
  // Day, month, year, time and zone must follow. "Sun, 06 Nov 1994 08:49:37 GMT" gives six words
  // with i = 1; the asctime form "Sun Nov 6 08:49:37 1994" gives five and is left to the other
  // patterns.
  if (words.size() != i + 5) return std::nullopt;
  std::tm tm{};
  auto day = parse_u64(words[i], false);
  const int month = month_index(words[i + 1]);
  auto year = parse_u64(words[i + 2], false);
  if (!day || *day < 1 || *day > 31 || month < 0 || !year || words[i + 2].size() < 4) return std::nullopt;
  const auto time = words[i + 3];
  unsigned hh = 0, mm = 0, ss = 0;
  if (time.size() == 8 && time[2] == ':' && time[5] == ':') {
    auto h = parse_u64(time.substr(0, 2), false), m = parse_u64(time.substr(3, 2), false),
         s = parse_u64(time.substr(6, 2), false);
    if (!h || !m || !s) return std::nullopt;
    hh = static_cast<unsigned>(*h), mm = static_cast<unsigned>(*m), ss = static_cast<unsigned>(*s);
  } else if (time.size() == 5 && time[2] == ':') {
    auto h = parse_u64(time.substr(0, 2), false), m = parse_u64(time.substr(3, 2), false);
    if (!h || !m) return std::nullopt;
    hh = static_cast<unsigned>(*h), mm = static_cast<unsigned>(*m);
  } else {
    return std::nullopt;
  }
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  long offset = 0;
  const auto zone = words[i + 4];
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto z = parse_u64(zone.substr(1), false);
    if (!z) return std::nullopt;
    // Splits the digits into hours and minutes: -0530 gives 5 * 3600 + 30 * 60 = 19800, negated.
    // from_tm subtracts this to reach UTC.
    offset = static_cast<long>((*z / 100) * 3600 + (*z % 100) * 60) * (zone[0] == '-' ? -1 : 1);
  } else if (!(zone == "GMT" || zone == "UT" || zone == "Z")) {
    return std::nullopt;
  }
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_mon = month;
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_hour = static_cast<int>(hh);
  tm.tm_min = static_cast<int>(mm);
  tm.tm_sec = static_cast<int>(ss);
  return from_tm(tm, offset);
}

// The day and month names of HTTP dates are English whatever the user's locale, which GTK sets
// for the whole process: the patterns are read in the C locale.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

std::optional<std::chrono::system_clock::time_point> parse_with(std::string_view text, const char* pattern) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = strptime_l(copy.c_str(), pattern, &tm, c_locale());
  // Text left over after the pattern makes the match fail.
  if (!end || *end != '\0') return std::nullopt;
  return from_tm(tm, 0);
}

}  // namespace

// Works like a numbered queue: a caller draws a ticket and gets a permit once `serving_` reaches
// it and one is free. With one permit, ticket 0 is served at once and `serving_` becomes 1; ticket
// 1 then waits for release(). A permit that is free at the caller's turn is taken even if the
// deadline has passed, since that test comes before the wait.
bool FairSemaphore::acquire_until(Clock::time_point deadline, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  for (;;) {
    // Skip tickets of waiters that gave up.
    while (!abandoned_.empty() && std::ranges::find(abandoned_, serving_) != abandoned_.end()) {
      abandoned_.erase(std::ranges::find(abandoned_, serving_));
      ++serving_;
    }
    if (serving_ == ticket && available_ > 0) {
      --available_;
      ++serving_;
      ++changes_;
      cv_.notify_all();
      return true;
    }
    // Wakes on any change of the queue, the deadline or the stop, whichever comes first.
    const std::uint64_t seen = changes_;
    if (!cv_.wait_until(lock, stop, deadline, [&] { return changes_ != seen; })) {
      if (serving_ == ticket && available_ > 0 && !stop.stop_requested()) continue;
      // A waiter giving up at the head moves the queue on itself; further back, it leaves its
      // number for the loop above to skip. Otherwise `serving_` would stop at a ticket nobody
      // holds and block all later ones.
      if (serving_ == ticket) {
        ++serving_;
      } else {
        abandoned_.push_back(ticket);
      }
      ++changes_;
      cv_.notify_all();
      return false;
    }
  }
}

void FairSemaphore::release() {
  std::lock_guard lock(mutex_);
  ++available_;
  ++changes_;
  // Waking a single waiter could pick one whose turn has not come and leave the rightful one
  // asleep.
  cv_.notify_all();
}

// `last_start_` copies `next_start_`, which works because `next_start_` is declared first.
// Starting at the present lets the first request go at once.
OriginPacer::OriginPacer(const SourceHttpLimits& limits)
    : next_start_(Clock::now()),
      last_start_(next_start_),
      permits_(limits.origin_permits),
      spacing_(limits.min_spacing),
      base_backoff_(limits.base_backoff),
      max_cool_down_(limits.max_cool_down) {}

OriginPacer::Snapshot OriginPacer::snapshot() const {
  std::lock_guard lock(mutex_);
  return {next_start_, last_start_, cool_down_until_, throttle_count_};
}

// The moved-from slot is left with null pointers, so its destructor gives nothing back and the
// permits are released once.
RequestSlot::RequestSlot(RequestSlot&& other) noexcept
    : pacer_(std::move(other.pacer_)), global_(std::exchange(other.global_, nullptr)) {}

RequestSlot::~RequestSlot() {
  if (global_) global_->release();
  if (pacer_) pacer_->permits_.release();
}

SourceHttpState& SourceHttpState::instance() {
  static SourceHttpState state{SourceHttpLimits{}};
  return state;
}

SourceHttpState::SourceHttpState(SourceHttpLimits limits) : limits_(limits), global_permits_(limits.global_permits) {}

// The caller must hold `cache_mutex_`. Sizes come off `cache_bytes_` together with the entry, so
// the total keeps matching the map.
void SourceHttpState::drop_expired(Clock::time_point now) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.expires_at <= now) {
      cache_bytes_ -= it->second.size;
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::shared_ptr<const std::string>> SourceHttpState::lookup_cached_reply(const CacheKey& key) {
  std::lock_guard lock(cache_mutex_);
  const auto now = Clock::now();
  drop_expired(now);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  it->second.last_used = now;
  // The body is shared, so a caller may go on reading it after the entry is evicted. A hit renews
  // the eviction order, not the expiry.
  return it->second.body;
}

void SourceHttpState::store_cached_reply(const CacheKey& key, std::shared_ptr<const std::string> body,
                                         Clock::duration lifetime) {
  const std::uint64_t size = body->size();
  if (lifetime <= Clock::duration::zero() || limits_.max_cache_entries == 0 ||
      size > std::min(limits_.max_entry_bytes, limits_.max_cache_bytes)) {
    return;
  }
  std::lock_guard lock(cache_mutex_);
  const auto now = Clock::now();
  drop_expired(now);
  if (auto it = cache_.find(key); it != cache_.end()) {
    cache_bytes_ -= it->second.size;
    cache_.erase(it);
  }
  // Evicts the least recently used entries until there is room, which ends because a body larger
  // than the whole cache was refused above. By default 16 bodies of the largest size, 2097152
  // bytes, fill the 33554432 bytes, so a seventeenth pushes one out.
  while (!cache_.empty() && (cache_.size() >= limits_.max_cache_entries || cache_bytes_ + size > limits_.max_cache_bytes)) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    cache_bytes_ -= oldest->second.size;
    cache_.erase(oldest);
  }
  cache_bytes_ += size;
  const auto ttl = std::min<Clock::duration>(lifetime, limits_.max_ttl);
  cache_[key] = CachedReply{std::move(body), size, now + ttl, now};
}

Result<std::shared_ptr<OriginPacer>> SourceHttpState::origin_pacer_for_url(const url::Url& u) {
  if ((u.scheme() != "http" && u.scheme() != "https") || !u.host() || u.hostname().empty()) {
    return fail(AppError::invalid(std::string(kBadOriginText)));
  }
  const auto digest = util::sha256(u.origin());
  CacheKey key;
  std::ranges::copy(digest, key.begin());
  std::lock_guard lock(origins_mutex_);
  if (auto it = origins_.find(key); it != origins_.end()) return it->second;
  if (origins_.size() >= limits_.max_origins) {
    const auto now = Clock::now();
    auto victim = origins_.end();
    Clock::time_point victim_start{};
    for (auto it = origins_.begin(); it != origins_.end(); ++it) {
      // The map's own reference counts as one. This method copies references out of the map under
      // `origins_mutex_`, so an unused pacer cannot be handed out during the scan.
      if (it->second.use_count() != 1) continue;  // a request still holds it
      const auto snap = it->second->snapshot();
      // Dropping a pacer still in its spacing or cool-down would let a fresh one start at once and
      // cut the wait short.
      if (busy_until(snap) > now) continue;
      if (victim == origins_.end() || snap.last_start < victim_start) {
        victim = it;
        victim_start = snap.last_start;
      }
    }
    if (victim == origins_.end()) return fail(AppError::other(std::string(kTooManyOriginsText)));
    origins_.erase(victim);
  }
  auto pacer = std::make_shared<OriginPacer>(limits_);
  origins_[key] = pacer;
  return pacer;
}

// Takes the origin permit, waits for the origin's turn, then takes the global permit. In this
// order a request sitting out a cool-down holds no global permit that other origins could use.
Result<RequestSlot> SourceHttpState::acquire_request_slot(const std::shared_ptr<OriginPacer>& pacer,
                                                          Clock::time_point deadline, const std::stop_token& stop) {
  const auto refusal = [&stop] { return stop.stop_requested() ? AppError::cancelled() : slot_timeout(); };
  if (stop.stop_requested()) return fail(AppError::cancelled());
  if (!pacer->permits_.acquire_until(deadline, stop)) return fail(refusal());
  // Until the slot is handed over, every way out gives the origin permit back.
  auto give_up = [&]() -> Result<RequestSlot> {
    pacer->permits_.release();
    return fail(refusal());
  };
  for (;;) {
    Clock::time_point ready;
    {
      std::lock_guard lock(pacer->mutex_);
      ready = pacer->cool_down_until_ ? std::max(pacer->next_start_, *pacer->cool_down_until_) : pacer->next_start_;
    }
    const auto now = Clock::now();
    // Refuses at once instead of sleeping towards a certain timeout. With the default 30 s, a
    // cool-down with 60 s left is refused even if the deadline lies further off.
    if (ready > now + limits_.acquire_timeout || ready > deadline) return give_up();
    if (ready > now && wait_for_turn(ready, stop)) return give_up();
    if (!global_permits_.acquire_until(deadline, stop)) return give_up();
    // The turn may have moved during the wait for the global permit. One lock covers both this
    // second check and the update below, so two requests cannot claim the same turn.
    std::lock_guard lock(pacer->mutex_);
    const auto start = Clock::now();
    const auto busy = pacer->cool_down_until_ ? std::max(pacer->next_start_, *pacer->cool_down_until_) : pacer->next_start_;
    if (start < busy) {
      // Another request started or a cool-down began meanwhile: wait for the new turn.
      global_permits_.release();
      continue;
    }
    pacer->last_start_ = start;
    // With 200 ms spacing, a start at 1000 ms puts the next one at 1200 ms or later.
    pacer->next_start_ = start + pacer->spacing_;
    return RequestSlot(pacer, &global_permits_);
  }
}

#ifdef VLM_TEST_BUILD
void set_test_pacing_wait_observer(std::function<void()> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_pacing_wait_observer = std::move(observer);
}
#endif

std::optional<CacheKey> source_cache_key(const http::Request& request) {
  if (request.method != "GET" || !request.body.empty()) return std::nullopt;
  for (auto value : request.headers.all("cache-control")) {
    if (!visible_ascii(value)) return std::nullopt;
    for (const auto& d : http::header_directives(value)) {
      if (d.name == "no-store" || d.name == "no-cache") return std::nullopt;
      if (d.name == "max-age" && unquote(d.value) == "0") return std::nullopt;
    }
  }
  if (request.headers.contains("pragma")) return std::nullopt;
  const auto u = url::parse(request.url);
  if (!u) return std::nullopt;
  std::string material;
  append_len_prefixed(material, "provider-json-v1");
  append_len_prefixed(material, u->href());
  std::map<std::string, std::vector<std::string_view>> by_name;
  // Names are lowercased and sorted by the map, so their case and order do not change the key,
  // while values of one name keep their order. All request headers take part, so requests with
  // different credentials in them do not share a reply.
  for (const auto& h : request.headers.entries()) by_name[util::ascii_lowercase(h.name)].push_back(h.value);
  for (const auto& [name, values] : by_name) {
    append_len_prefixed(material, name);
    append_u64(material, values.size());
    for (auto v : values) append_len_prefixed(material, v);
  }
  const auto digest = util::sha256(material);
  CacheKey key;
  std::ranges::copy(digest, key.begin());
  return key;
}

// Limits are applied in turn, and a caching header that cannot be read means no storing. With an
// upper bound of 15 s, max-age=10 gives 10 s, Age: 4 leaves 6 s, and an Expires 3 s ahead cuts it
// to 3 s.
std::optional<Clock::duration> response_cache_ttl(const http::Headers& headers, Clock::duration upper_bound,
                                                  std::chrono::system_clock::time_point now) {
  Clock::duration ttl = upper_bound;
  if (headers.contains("set-cookie")) return std::nullopt;
  for (auto value : headers.all("vary")) {
    if (!visible_ascii(value)) return std::nullopt;
    for (const auto& d : http::header_directives(value)) {
      // Other Vary names can pass, because source_cache_key hashes the request headers they refer
      // to.
      if (d.name == "*" && d.value.empty()) return std::nullopt;
    }
  }
  for (auto value : headers.all("cache-control")) {
    if (!visible_ascii(value)) return std::nullopt;
    for (const auto& d : http::header_directives(value)) {
      if (d.name == "no-store" || d.name == "no-cache") return std::nullopt;
      if (d.name == "max-age") {
        auto secs = parse_u64(unquote(d.value), true);
        if (!secs) return std::nullopt;
        // Comparing before converting keeps a huge max-age from overflowing the duration; it just
        // leaves the bound as it is.
        if (*secs < static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ttl).count())) {
          ttl = std::chrono::seconds(*secs);
        }
      }
    }
  }
  if (auto age = headers.first("age")) {
    if (age->empty() || !visible_ascii(*age)) return std::nullopt;
    auto secs = parse_u64(*age, false);
    if (!secs) return std::nullopt;
    const auto cut = std::chrono::seconds(std::min<std::uint64_t>(*secs, 1u << 30));
    ttl = ttl > cut ? ttl - cut : Clock::duration::zero();
  }
  if (auto expires = headers.first("expires")) {
    if (!visible_ascii(*expires)) return std::nullopt;
    auto date = parse_http_date(*expires);
    if (!date) return std::nullopt;
    ttl = std::min(ttl, until(*date, now));
  }
  if (ttl <= Clock::duration::zero()) return std::nullopt;
  return ttl;
}

void register_throttle(OriginPacer& pacer, const http::Headers& headers, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(pacer.mutex_);
  // With a base of 1 s, throttles in a row wait 1, 2, 4, 8 and 16 s; the fifth doubling would give
  // 32 s and is cut to 30 s.
  const unsigned doublings = std::min<std::uint32_t>(pacer.throttle_count_, kMaxBackoffDoublings);
  const auto backoff = std::min<std::chrono::seconds>(pacer.base_backoff_ * (std::int64_t{1} << doublings), kMaxBackoff);
  if (pacer.throttle_count_ != std::numeric_limits<std::uint32_t>::max()) ++pacer.throttle_count_;
  std::optional<std::chrono::seconds> retry_after;
  for (auto value : headers.all("retry-after")) {
    if (!visible_ascii(value)) continue;
    // Of several readable values the longest counts; if none is readable, the back-off applies.
    if (auto d = parse_retry_after(value, now); d && (!retry_after || *d > *retry_after)) retry_after = d;
  }
  const auto delay = std::min<std::chrono::seconds>(retry_after.value_or(backoff), pacer.max_cool_down_);
  const auto end = Clock::now() + delay;
  // A later reply may extend a running cool-down but not shorten it.
  pacer.cool_down_until_ = pacer.cool_down_until_ ? std::max(*pacer.cool_down_until_, end) : end;
}

void clear_throttle(OriginPacer& pacer) {
  std::lock_guard lock(pacer.mutex_);
  // Puts the back-off at its first step again; a cool-down already running stays in force.
  pacer.throttle_count_ = 0;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (!value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything past the 64-bit range is simply "very long"; the cool-down cap bounds it anyway.
    auto secs = parse_u64(value, false);
    const auto n = secs.value_or(std::numeric_limits<std::uint64_t>::max());
    // 9223372036 s, the most whole seconds whose nanoseconds fit a signed 64-bit count.
    constexpr std::uint64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1000000000;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kLongest)));
  }
  auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  // A past date gives zero seconds, not none, so it still takes the place of the back-off.
  return std::chrono::duration_cast<std::chrono::seconds>(until(*date, now));
}

// Tries the usual HTTP date, then the RFC 850 form, then asctime, which names no zone and is read
// as UTC. Two-digit years follow the POSIX split: 94 means 1994, 68 means 2068.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  if (auto t = parse_rfc2822(text)) return t;
  if (auto t = parse_with(text, "%A, %d-%b-%y %H:%M:%S GMT")) return t;
  return parse_with(text, "%a %b %e %H:%M:%S %Y");
}

}  // namespace vlm::sources
