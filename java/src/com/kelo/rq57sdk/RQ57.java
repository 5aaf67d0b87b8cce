package com.kelo.rq57sdk;

/**
 * The RQ57 time-of-flight sensor, driven through the native library
 * {@code librq57sdk}.
 *
 * <p>The process has one sensor and one native device record: every instance
 * of this class drives the same sensor. The natives run one at a time: a call
 * from another thread waits until the running one has returned (a calibration
 * holds the sensor for seconds). Call {@link #init} first; it must return 0
 * before the other methods mean anything (called earlier they return a
 * failure code or an empty reading, and never crash).
 */
public class RQ57 {
    static {
        System.loadLibrary("rq57sdk");
    }

    /** Single-shot mode: every {@link #ranging()} triggers its own measurement. */
    public static final int MODE_SINGLE_SHOT = 0;
    /** Continuous mode: the sensor measures on its own. */
    public static final int MODE_CONTINUOUS = 1;
    /** Size of the calibration block in bytes. */
    public static final int CALIB_DATA_SIZE = 96;

    /**
     * Opens /dev/i2c-{@code bus} (at its first bus transfer; a bus opened
     * before is used again), waits for the sensor to boot and brings it up in
     * {@code mode}.
     *
     * @return 0, or -1 for a mode other than 0 and 1, a sensor that did not
     *     boot, a sensor without a valid modulation frequency, or any failed
     *     bus transfer of the bring-up (the Android log names the step)
     */
    public native int init(int bus, int mode);

    /**
     * One reading: distance in mm (or a sentinel), amplitude, exposure in us.
     * A sample that could not be read has no distance ({@link RQ57Data#NO_TARGET}),
     * amplitude 0 and the exposure in force.
     */
    public native RQ57Data ranging();

    /** Starts continuous measurement; the core's status code. */
    public native int startMeasurement();

    /** Stops measurement; the core's status code. */
    public native int stopMeasurement();

    /** DRNU and offset calibration (blocks for seconds); the core's status code. */
    public native int RQ57Calibration();

    /** Crosstalk calibration against a target at 0.8 m; the core's status code. */
    public native int XTalkCalibration();

    /**
     * Hands a stored calibration block (1 to 96 bytes; the rest becomes 0) to
     * the sensor.
     *
     * @return -1 for an empty, null or too long array, else the core's status
     */
    public native int setCalibData(byte[] data);

    /** The host's copy of the 96-byte calibration block. */
    public native byte[] getCalibData();
}
