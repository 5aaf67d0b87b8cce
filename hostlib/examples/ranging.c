/* ranging.c - five readings from each sensor named on the command line.
 *
 *   ranging 1:0x55 1:0x56 3:0x55     sensors on /dev/i2c-1 and /dev/i2c-3
 *   ranging sim:distance=650         the virtual RQ57 looking at a target at 650 mm
 *
 * Build: cc ranging.c $(pkg-config --cflags --libs rq57host) -o ranging
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rq57/rq57host.h>

#define MAX_SENSORS 16

/* The bus's log lines, to stderr (without a callback they are dropped). */
static void log_line(int priority, const char *line, void *context) {
    (void)context;
    fprintf(stderr, "%s: %s\n", priority == RQ57HOST_LOG_ERROR ? "bus error" : "bus", line);
}

static int open_one(const char *arg, rq57host_sensor **sensor) {
    if (strncmp(arg, "sim:", 4) == 0) return rq57host_open_sim(arg + 4, RQ57HOST_CONTINUOUS, sensor);
    char *end = NULL;
    const long bus = strtol(arg, &end, 10);
    const unsigned long addr = *end == ':' ? strtoul(end + 1, NULL, 0) : RQ57HOST_DEFAULT_ADDR;
    return rq57host_open((int)bus, (unsigned)addr, RQ57HOST_CONTINUOUS, sensor);
}

int main(int argc, char **argv) {
    rq57host_sensor *sensors[MAX_SENSORS];
    int count = 0, status = 0;
    if (argc < 2 || argc - 1 > MAX_SENSORS) {
        fprintf(stderr, "usage: %s BUS:ADDR|sim:SCENE ... (at most %d)\n", argv[0], MAX_SENSORS);
        return 2;
    }
    rq57host_set_log(log_line, NULL);
    for (int i = 1; i < argc; ++i) {
        if (open_one(argv[i], &sensors[count]) != RQ57HOST_OK) {
            fprintf(stderr, "%s: %s\n", argv[i], rq57host_last_error());
            status = 1;
            continue;
        }
        rq57host_info info;
        rq57host_info_of(sensors[count], &info);
        printf("%s: firmware %u.%u, %u MHz, at 0x%02x\n", argv[i], info.fw_version[0], info.fw_version[1],
               info.freq_mhz, info.addr);
        ++count;
    }
    for (int n = 0; n < 5; ++n) {
        for (int i = 0; i < count; ++i) {
            rq57host_reading r;
            const int code = rq57host_read(sensors[i], &r);
            if (r.status == RQ57HOST_READING_OK)
                printf("sensor %d: %u mm, amplitude %u, exposure %u us\n", i, r.distance_mm, r.amplitude,
                       r.exposure_us);
            else if (code == RQ57HOST_OK)
                printf("sensor %d: no distance (%s)\n", i,
                       r.status == RQ57HOST_READING_SATURATED ? "saturated" : "too weak or out of range");
            else
                printf("sensor %d: failed: %s\n", i, rq57host_last_error());
        }
    }
    for (int i = 0; i < count; ++i)
        if (rq57host_close(sensors[i]) != RQ57HOST_OK) {
            fprintf(stderr, "sensor %d: %s\n", i, rq57host_last_error());
            status = 1;
        }
    return status;
}
