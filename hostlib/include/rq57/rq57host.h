/*
 * rq57host.h - the RQ57 for Linux programs: open a sensor on /dev/i2c-N or on
 * the virtual RQ57, take readings, calibrate it, get and set its calibration
 * block, move it to another address, close it. The whole bring-up, the
 * checks and the put-back after a failure are the library's: a reading that
 * failed is never a distance.
 *
 * Any number of sensors may be open at once, on any number of buses, each
 * used from its own thread; the library runs one sensor's work on the ranging
 * core at a time, and in continuous mode waits for each sensor's frame
 * without holding up the others.
 *
 * Every function that can fail returns 0 or a negative RQ57HOST_E_* code;
 * rq57host_strerror() names a code, rq57host_last_error() gives the last
 * failure of the calling thread in one line. The library writes nothing to
 * stdout or stderr: the bus's log lines go to the callback set with
 * rq57host_set_log(), or nowhere.
 *
 * Valid C99 and C++. Link with pkg-config's rq57host, or CMake's rq57::rq57host.
 */
#ifndef RQ57_RQ57HOST_H
#define RQ57_RQ57HOST_H

#include <stddef.h>
#include <stdint.h>

#define RQ57HOST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rq57host_sensor rq57host_sensor;

/* ---- codes --------------------------------------------------------------- */
#define RQ57HOST_OK 0
#define RQ57HOST_E_ARGUMENT -1       /* an argument the sensor cannot work with */
#define RQ57HOST_E_OPEN -2           /* the bus node could not be opened */
#define RQ57HOST_E_BUS -3            /* a bus transfer failed */
#define RQ57HOST_E_NO_BOOT -4        /* no sensor booted at the address */
#define RQ57HOST_E_OTP -5            /* the sensor's OTP or mailbox gave no data in time */
#define RQ57HOST_E_NO_FREQUENCY -6   /* the OTP names no modulation frequency */
#define RQ57HOST_E_TIMEOUT -7        /* the sensor delivered no sample in time */
#define RQ57HOST_E_NO_DISTANCE -8    /* a calibration's samples had no distance */
#define RQ57HOST_E_TARGET -9         /* the target is not where the calibration needs it */
#define RQ57HOST_E_CORE -10          /* the ranging core reported a failure */
#define RQ57HOST_E_INTERRUPTED -11   /* stopped on request; the sensor was put back */
#define RQ57HOST_E_UNCHECKED -12     /* the calibration's set-up could not be checked */
#define RQ57HOST_E_VERIFY -13        /* the new block read the target worse; the old one is back */
#define RQ57HOST_E_BLOCK -14         /* a block no calibration can produce */
#define RQ57HOST_E_READ_BACK -15     /* the sensor did not hold what was written */
#define RQ57HOST_E_BELOW_ZERO -16    /* the chip is too cold for a temperature */
#define RQ57HOST_E_ADDRESS_TAKEN -17 /* another device answers at the new address */
#define RQ57HOST_E_NOT_MOVED -18     /* the sensor did not move to the new address */
#define RQ57HOST_E_GONE -19          /* the sensor stopped answering: readings in a row failed */
#define RQ57HOST_E_NEEDS_INIT -20    /* the sensor could not be put back: close and open it again */

/* The code in words: "a bus transfer failed". Never NULL. */
RQ57HOST_API const char *rq57host_strerror(int code);
/* The calling thread's last failure in one line, naming the step, the bus and
 * the address where that helps: "no device acknowledges at 0x29 on
 * /dev/i2c-1 (2000 probes: No such device or address)". "" before any. */
RQ57HOST_API const char *rq57host_last_error(void);

/* ---- the log ------------------------------------------------------------- */
#define RQ57HOST_LOG_INFO 4
#define RQ57HOST_LOG_ERROR 6
/* Each line the bus transport logs (a failed transfer, a node that would not
 * open), without its line end; NULL drops them (the default). One callback for
 * the process; it may be called from any thread that uses a sensor. */
typedef void (*rq57host_log_fn)(int priority, const char *line, void *context);
RQ57HOST_API void rq57host_set_log(rq57host_log_fn log, void *context);

/* ---- opening and closing ------------------------------------------------- */
#define RQ57HOST_DEFAULT_ADDR 0x55
/* Flags of rq57host_open and rq57host_open_sim. */
#define RQ57HOST_CONTINUOUS 0x1u /* measure continuously (default: one trigger a reading) */
#define RQ57HOST_FORCE 0x2u      /* take a reserved address (0x00-0x07, 0x78-0x7F) */

/* Opens /dev/i2c-<bus>, brings the sensor at `addr` (0: 0x55) up and reads its
 * calibration block. *sensor is the open sensor, or NULL on failure. */
RQ57HOST_API int rq57host_open(int bus, unsigned addr, unsigned flags, rq57host_sensor **sensor);
/* The same on a virtual RQ57 of this process, on virtual time, looking at
 * `scene` ("distance=800,reflectivity=0.4,...", NULL or "": the default). */
RQ57HOST_API int rq57host_open_sim(const char *scene, unsigned flags, rq57host_sensor **sensor);
/* Stops a continuous measurement and frees the sensor; NULL does nothing.
 * Returns the stop's code (the sensor is freed either way). */
RQ57HOST_API int rq57host_close(rq57host_sensor *sensor);

/* ---- readings ------------------------------------------------------------ */
#define RQ57HOST_READING_OK 0           /* distance_mm is the distance */
#define RQ57HOST_READING_NO_TARGET 1    /* the signal was too weak */
#define RQ57HOST_READING_SATURATED 2    /* the receiver saturated */
#define RQ57HOST_READING_BEYOND_RANGE 3 /* past one modulation period: no distance */
#define RQ57HOST_READING_FAILED 4       /* the reading failed: `error` says how */

typedef struct rq57host_reading {
    int status;            /* RQ57HOST_READING_* */
    uint16_t distance_mm;  /* with RQ57HOST_READING_OK; 0 otherwise */
    uint16_t amplitude;    /* after crosstalk correction; 0 when failed */
    uint16_t exposure_us;  /* the 3D exposure in force after auto-exposure */
    int error;             /* a failed reading's code; 0 otherwise */
} rq57host_reading;

/* One reading (a trigger and its sample in single-shot mode, the next frame in
 * continuous mode), crosstalk-corrected, auto-exposure applied. Returns 0 for a
 * reading with or without a distance, the reading's error when it failed, and
 * RQ57HOST_E_GONE once several readings in a row failed (a stream should end). */
RQ57HOST_API int rq57host_read(rq57host_sensor *sensor, rq57host_reading *reading);

/* A request to stop: while `*flag` is non-zero, the sensor's work ends at once
 * (a calibration is abandoned and the sensor put back). The flag may be set
 * from a signal handler or another thread. NULL removes it. */
RQ57HOST_API void rq57host_set_stop(rq57host_sensor *sensor, const volatile int *flag);

/* ---- calibrations -------------------------------------------------------- */
/* Flags of rq57host_calibrate. By default the target is measured first and a
 * set-up that breaks the tolerance is refused, and the new block is measured
 * and kept only when it reads the target better. */
#define RQ57HOST_CALIB_NO_CHECK 0x1u /* go on when the set-up cannot be checked */
#define RQ57HOST_CALIB_PLAIN 0x2u    /* the calibration alone, unchecked and unverified */

typedef struct rq57host_progress {
    const char *kind;  /* "drnu", "xtalk", "steplsb" */
    double fraction;   /* of the whole run, 0..1 */
    unsigned step;     /* DLL step or round */
    unsigned sample;   /* sample of the run (crosstalk) */
} rq57host_progress;
typedef void (*rq57host_progress_fn)(const rq57host_progress *progress, void *context);

/* Calibrates `kind` ("drnu", "xtalk", "steplsb") with the target at `target_mm`
 * (0: the kind's own distance: 150, 800, 800). `progress` (or NULL) is told of
 * every step and sample, from the calling thread. On success the new block is
 * in force; on failure the sensor is as before. */
RQ57HOST_API int rq57host_calibrate(rq57host_sensor *sensor, const char *kind, uint32_t target_mm, unsigned flags,
                                    rq57host_progress_fn progress, void *context);

/* ---- the calibration block ----------------------------------------------- */
#define RQ57HOST_BLOCK_SIZE 96
/* The block in force. */
RQ57HOST_API int rq57host_get_block(rq57host_sensor *sensor, uint8_t block[RQ57HOST_BLOCK_SIZE]);
/* Sends a stored block to the sensor: refused (RQ57HOST_E_BLOCK, nothing sent)
 * when no calibration can produce it, unless `flags` has RQ57HOST_FORCE. A
 * failed send leaves the block in force as it was. */
RQ57HOST_API int rq57host_set_block(rq57host_sensor *sensor, const uint8_t block[RQ57HOST_BLOCK_SIZE],
                                    unsigned flags);

/* ---- the sensor ---------------------------------------------------------- */
typedef struct rq57host_info {
    int bus;                 /* N of /dev/i2c-N; -1 on the virtual RQ57 */
    uint8_t addr;            /* where the sensor answers */
    uint8_t freq_mhz;        /* modulation frequency */
    uint8_t fw_version[2];   /* firmware major, minor */
    uint32_t otp_id;         /* OTP bytes 0..3, byte 0 most significant */
} rq57host_info;
RQ57HOST_API int rq57host_info_of(rq57host_sensor *sensor, rq57host_info *info);

/* The chip's temperature in degrees Celsius, to a tenth. */
RQ57HOST_API int rq57host_temperature(rq57host_sensor *sensor, double *celsius);

/* Moves the sensor to the 7-bit address `addr`: refused when it is reserved
 * (unless `flags` has RQ57HOST_FORCE) or when another device answers there;
 * afterwards the sensor must answer at `addr` and no longer at its old one.
 * The sensor keeps the address until it loses power, then answers at its
 * power-on address again. */
RQ57HOST_API int rq57host_set_address(rq57host_sensor *sensor, unsigned addr, unsigned flags);

#ifdef __cplusplus
}
#endif

#endif /* RQ57_RQ57HOST_H */
