// The machine's clock: the time of day that the BIOS tick count and DOS's date and
// time follow. It runs from the host's local time, or, for tests, from a chosen start
// at a chosen rate.
#pragma once
#include <cstdint>

namespace pc {

constexpr int32_t kTicksPerDay = 1573040;

struct DateTime {
  uint16_t year = 1980;
  uint8_t month = 1, day = 1;
  uint8_t weekday = 2;  // 0 = Sunday
  uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

// Where the host's time comes from; host/ provides the real one.
class HostClock {
 public:
  virtual ~HostClock() = default;
  // Monotonic microseconds.
  virtual int64_t MonotonicMicros() = 0;
  // Local calendar time now, in microseconds since 1970-01-01 00:00 local.
  virtual int64_t LocalMicros() = 0;
  // How many platform calls in a row may share one reading. Busy code makes its calls
  // well under a microsecond apart, and on some hosts a reading costs more than the
  // rest of the call; a test clock that moves only when told says 1.
  virtual unsigned CallsPerReading() const { return 1; }
};

void SetHostClock(HostClock* c);
HostClock* GetHostClock();

// The host's monotonic time as the machine's last service read it. A platform call
// reads the clock once and the devices it reaches share that reading: a reading per
// register access was much of the cost of a port access. Until the first service
// after the clock is set, a fresh reading is taken.
inline int64_t ServiceMicros();
// A reading that becomes the service's (every platform call takes one): fresh from the
// host clock, or the last one while the clock lets calls share it.
inline int64_t ReadServiceMicros();
// The next reading is a fresh one (the machine slept or waited).
void FreshReadingNext();

namespace detail {
struct ServiceClock {
  HostClock* host = nullptr;
  int64_t micros = 0;
  bool valid = false;
  unsigned callsLeft = 0;  // calls that may still use micros as it is
  unsigned callsPerReading = 1;
};
extern ServiceClock serviceClock;
// A reading earlier than the last one (a test clock set back): the machine serves at
// once instead of waiting for deadlines of the old time line.
void ClockWentBack();
}  // namespace detail

namespace detail {
int64_t FirstServiceMicros();
}

inline int64_t ServiceMicros() {
  return detail::serviceClock.valid ? detail::serviceClock.micros : detail::FirstServiceMicros();
}

inline int64_t ReadServiceMicros() {
  detail::ServiceClock& c = detail::serviceClock;
  if (c.callsLeft) {
    --c.callsLeft;
    return c.micros;
  }
  c.callsLeft = c.callsPerReading - 1;
  int64_t now = c.host ? c.host->MonotonicMicros() : 0;
  if (now < c.micros) detail::ClockWentBack();
  c.micros = now;
  c.valid = true;
  return now;
}

// Starts the machine clock at the host's local time (rate 1).
void StartClockFromHost();
// Starts the machine clock at a given local date and time, running rate times real
// time. Rate 0 stops it; AdvanceClock then moves it by hand.
void StartClockAt(const DateTime& start, double rate);
void AdvanceClock(int64_t micros);

// The machine's local time now, in microseconds since 1970-01-01 local.
int64_t ClockMicros();
DateTime ClockNow();
// BIOS ticks since midnight for the current time: 0 .. kTicksPerDay - 1.
int32_t TicksSinceMidnight();
// Real (host) microseconds until the next BIOS tick, for the idle wait; with later > 0,
// until the edge that many ticks after it.
int64_t MicrosToNextTick(int later = 0);
// Host microseconds until the machine's clock reads clockMicros (0 when it has already);
// a clock moved only by hand gives a tick's worth, as MicrosToNextTick does.
int64_t HostMicrosUntil(int64_t clockMicros);
// The machine's clock time (ClockMicros) at which the tick count will have moved
// ticksAhead ticks past what it reads now: the edge a tick timer falls due at.
int64_t ClockMicrosAtTickEdge(int32_t ticksAhead);
// Moves the clock forward by less than one tick so that the next tick edge comes
// leadMicros of host time from now. A program that starts by waiting for an edge (the
// delay calibration does) then waits that long instead of up to a whole tick.
void AlignClockToTick(int64_t leadMicros);

// Sets the date and the time of day (DOS set date / set time).
void SetClockDate(uint16_t year, uint8_t month, uint8_t day);
void SetClockTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths);

// Calendar helpers.
int64_t DaysFromCivil(int y, unsigned m, unsigned d);
DateTime FromMicros(int64_t localMicros);
int64_t ToMicros(const DateTime& t);

// Keeps the BIOS tick count (0040:006C) and midnight flag (0040:0070) current.
void UpdateBiosClock();
// True when the clock was started, set or moved by hand since the last update, so
// the machine refreshes the tick count at once.
bool ClockChanged();

}  // namespace pc
