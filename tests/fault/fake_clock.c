/* Preloaded into the program under test to move its wall clock: the process starts at the
 * instant given in seconds since the epoch by FAULT_FAKE_CLOCK_START and the clock runs on from
 * there at the normal rate. Only the real-time clock moves; monotonic clocks, and with them
 * every time-out measured on them, are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime;
static long long offset_ns;

__attribute__((constructor)) static void fake_clock_init(void) {
  /* The form POSIX gives for turning dlsym's object pointer into a function pointer. */
  *(void**)&real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
  const char* start = getenv("FAULT_FAKE_CLOCK_START");
  if (real_clock_gettime == NULL || start == NULL) {
    return;
  }
  struct timespec now;
  real_clock_gettime(CLOCK_REALTIME, &now);
  offset_ns = (strtoll(start, NULL, 10) - (long long)now.tv_sec) * 1000000000LL - now.tv_nsec;
}

static int is_wall_clock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  if (real_clock_gettime == NULL) {
    fake_clock_init();
  }
  const int rc = real_clock_gettime(id, ts);
  if (rc == 0 && is_wall_clock(id) && offset_ns != 0) {
    long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + offset_ns;
    ts->tv_sec = (time_t)(ns / 1000000000LL);
    ts->tv_nsec = (long)(ns % 1000000000LL);
  }
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  const int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    return (time_t)-1;
  }
  if (out != NULL) {
    *out = ts.tv_sec;
  }
  return ts.tv_sec;
}
