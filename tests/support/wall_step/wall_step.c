// The wall clock set forward or back for one program and the processes it starts, as a wake from
// sleep or a time sync sets it for the whole computer, while the monotonic clock runs on: the
// wall clock's readings (CLOCK_REALTIME, gettimeofday, time) get the microseconds held in the
// file named by BRISKO_TEST_WALL_STEP_FILE (eight bytes in the machine's order), read at each
// call, so a test moves the clock by writing the file. Loaded with LD_PRELOAD.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static volatile const int64_t* step_us;

__attribute__((constructor)) static void open_step(void) {
    const char* path = getenv("BRISKO_TEST_WALL_STEP_FILE");
    if (path == NULL) return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* page = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (page != MAP_FAILED) step_us = page;
}

static int64_t step(void) { return step_us != NULL ? *step_us : 0; }

static void add(struct timespec* ts, int64_t us) {
    int64_t ns = ts->tv_nsec + (us % 1000000) * 1000;
    ts->tv_sec += us / 1000000 + (ns >= 1000000000) - (ns < 0);
    ts->tv_nsec = (ns % 1000000000 + 1000000000) % 1000000000;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) add(ts, step());
    return result;
}

int gettimeofday(struct timeval* tv, void* tz) {
    static int (*real)(struct timeval*, void*);
    if (real == NULL) real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
    int result = real(tv, tz);
    if (result == 0) {
        struct timespec ts = {tv->tv_sec, tv->tv_usec * 1000};
        add(&ts, step());
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return result;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != NULL) *out = ts.tv_sec;
    return ts.tv_sec;
}
