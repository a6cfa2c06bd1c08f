#include "pc/clock.h"

#include <algorithm>
#include <cmath>

#include "pc/machine.h"
#include "pc/memory.h"

namespace pc {

namespace {
HostClock*& host = detail::serviceClock.host;
int64_t baseMono = 0;   // host monotonic time at the last (re)start
int64_t baseLocal = 0;  // machine local time at the last (re)start
double rate = 1.0;
int64_t manualOffset = 0;
// Day number seen by the last UpdateBiosClock; -1 means none, so a restart or date change does not
// count as a midnight.
int64_t lastDay = -1;
bool started = false;
bool changed = true;

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;

// The tick count is refreshed at the next platform call, not at the next tick edge.
void MarkChanged() {
  changed = true;
  ServiceSoon();
}
}  // namespace

namespace detail {
ServiceClock serviceClock;
void ClockWentBack() {
  MarkChanged();
}
}  // namespace detail

void SetHostClock(HostClock* c) {
  host = c;
  detail::serviceClock.valid = false;
  // Zero keeps a new host whose time is lower than the old one's from looking like a clock that
  // went back.
  detail::serviceClock.micros = 0;
  LookNext();
  detail::serviceClock.callsLeft = 0;
  // At least 1, since ReadServiceMicros subtracts one from this unsigned count and 0 would wrap to
  // a huge value.
  detail::serviceClock.callsPerReading = c ? std::max(1u, c->CallsPerReading()) : 1;
  MarkChanged();
}

void FreshReadingNext() {
  LookNext();
  detail::serviceClock.callsLeft = 0;
}
HostClock* GetHostClock() {
  return host;
}

int64_t detail::FirstServiceMicros() {
  FreshReadingNext();
  return ReadServiceMicros();
}

// Years start in March here, which puts the leap day last. For 1970-01-01: y 1969, era 4, yoe 369,
// doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return int64_t(era) * 146097 + int64_t(doe) - 719468;
}

DateTime FromMicros(int64_t us) {
  // Rounds down for times before 1970 too: -1 gives day -1, leaving rem at the last microsecond of
  // that day.
  int64_t days = us >= 0 ? us / kMicrosPerDay : -((-us + kMicrosPerDay - 1) / kMicrosPerDay);
  int64_t rem = us - days * kMicrosPerDay;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  DateTime t;
  t.year = uint16_t(y + (m <= 2));
  t.month = uint8_t(m);
  t.day = uint8_t(d);
  t.weekday = uint8_t(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int64_t secs = rem / 1000000;
  t.hour = uint8_t(secs / 3600);
  t.minute = uint8_t(secs / 60 % 60);
  t.second = uint8_t(secs % 60);
  t.hundredths = uint8_t(rem % 1000000 / 10000);
  return t;
}

int64_t ToMicros(const DateTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kMicrosPerDay +
         ((t.hour * 3600LL + t.minute * 60 + t.second) * 1000000) + t.hundredths * 10000LL;
}

void StartClockFromHost() {
  MarkChanged();
  rate = 1.0;
  manualOffset = 0;
  baseMono = host ? host->MonotonicMicros() : 0;
  baseLocal = host ? host->LocalMicros() : 0;
  started = true;
  lastDay = -1;
}

void StartClockAt(const DateTime& start, double r) {
  MarkChanged();
  rate = r;
  manualOffset = 0;
  baseMono = host ? host->MonotonicMicros() : 0;
  baseLocal = ToMicros(start);
  started = true;
  lastDay = -1;
}

void AdvanceClock(int64_t micros) {
  MarkChanged();
  manualOffset += micros;
}

int64_t ClockMicros() {
  if (!started) StartClockFromHost();
  int64_t mono = host ? host->MonotonicMicros() : baseMono;
  return baseLocal + int64_t(double(mono - baseMono) * rate) + manualOffset;
}

DateTime ClockNow() {
  return FromMicros(ClockMicros());
}

int32_t TicksSinceMidnight() {
  int64_t us = ClockMicros();
  int64_t rem = us % kMicrosPerDay;
  if (rem < 0) rem += kMicrosPerDay;
  // 1193182 / 65536 ticks a second.
  int64_t ticks =
      static_cast<int64_t>((static_cast<__int128>(rem) * 1193182) / (65536LL * 1000000));
  // The unclamped quotient reaches 1573042 just before midnight, so the last ticks of the day all
  // read 1573039.
  if (ticks >= kTicksPerDay) ticks = kTicksPerDay - 1;
  return int32_t(ticks);
}

int64_t MicrosToNextTick(int later) {
  if (rate <= 0) return 55000;
  int64_t us = ClockMicros();
  int64_t rem = us % kMicrosPerDay;
  if (rem < 0) rem += kMicrosPerDay;
  int64_t tick = static_cast<int64_t>((static_cast<__int128>(rem) * 1193182) / (65536LL * 1000000));
  // Rounded up so that the edge lies inside the new tick: from tick 0 it is 54926, where 54925
  // would still count as tick 0.
  int64_t nextAt = static_cast<int64_t>(
      ((static_cast<__int128>(tick + 1 + later) * 65536LL * 1000000) + 1193181) / 1193182);
  int64_t machineWait = nextAt - rem;
  int64_t real = int64_t(double(machineWait) / rate);
  return real < 1 ? 1 : real;
}

int64_t HostMicrosUntil(int64_t clockMicros) {
  if (rate <= 0) return 55000;
  int64_t machineWait = clockMicros - ClockMicros();
  if (machineWait <= 0) return 0;
  double real = std::ceil(double(machineWait) / rate);
  return real >= 1e15 ? int64_t(1e15) : int64_t(real);
}

int64_t ClockMicrosAtTickEdge(int32_t ticksAhead) {
  int64_t us = ClockMicros();
  int64_t rem = us % kMicrosPerDay;
  if (rem < 0) rem += kMicrosPerDay;
  int64_t tick = static_cast<int64_t>((static_cast<__int128>(rem) * 1193182) / (65536LL * 1000000));
  int64_t edge = static_cast<int64_t>(
      ((static_cast<__int128>(tick + ticksAhead) * 65536LL * 1000000) + 1193181) / 1193182);
  return us - rem + edge;
}

void AlignClockToTick(int64_t leadMicros) {
  if (rate <= 0) return;
  int64_t tick = int64_t(65536.0 * 1e6 / 1193182 / rate);
  int64_t shift = MicrosToNextTick() - leadMicros;
  // The coming edge is nearer than the lead, so aim for the one after. At rate 1, an edge 5000
  // away with a lead of 10000 gives -5000 + 54925 = 49925.
  if (shift < 0) shift += tick;
  if (shift <= 0 || shift >= tick) return;
  baseLocal += int64_t(double(shift) * rate);
  MarkChanged();
}

void SetClockDate(uint16_t year, uint8_t month, uint8_t day) {
  MarkChanged();
  DateTime now = ClockNow();
  now.year = year;
  now.month = month;
  now.day = day;
  int64_t target = ToMicros(now);
  baseLocal += target - ClockMicros();
  lastDay = -1;
}

void SetClockTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths) {
  MarkChanged();
  DateTime now = ClockNow();
  now.hour = hour;
  now.minute = minute;
  now.second = second;
  now.hundredths = hundredths;
  int64_t target = ToMicros(now);
  baseLocal += target - ClockMicros();
}

bool ClockChanged() {
  return changed;
}

void UpdateBiosClock() {
  changed = false;
  int64_t us = ClockMicros();
  int64_t day = us >= 0 ? us / kMicrosPerDay : -1 - (-us / kMicrosPerDay);
  if (lastDay >= 0 && day != lastDay) *Mem(0x470) = 1;  // midnight passed since last read
  lastDay = day;
  SetRawL(0x46C, uint32_t(TicksSinceMidnight()));
}

}  // namespace pc
