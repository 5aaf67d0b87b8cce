package com.kelo.rq57sdk;

/**
 * One reading of the sensor. The native side fills the three fields of an
 * instance made without a constructor.
 */
public class RQ57Data {
    /** No valid distance: the signal was too weak. */
    public static final int NO_TARGET = 65300;
    /** The signal saturated the receiver. */
    public static final int SATURATED = 65500;

    /** Distance in millimetres, or {@link #NO_TARGET} / {@link #SATURATED}. */
    public char dist;
    /** Amplitude of the sample, after crosstalk correction. */
    public char amp;
    /** 3D exposure in microseconds in force after this sample. */
    public char exp;

    public RQ57Data() {}

    public RQ57Data(char dist, char amp, char exp) {
        this.dist = dist;
        this.amp = amp;
        this.exp = exp;
    }

    /** True when {@link #dist} is a distance and not a sentinel. */
    public boolean hasDistance() {
        return dist != NO_TARGET && dist != SATURATED;
    }

    @Override
    public String toString() {
        return "dist=" + (int) dist + " amp=" + (int) amp + " exp=" + (int) exp;
    }
}
