package com.kelo.rq57sdk;

import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** Register accesses decoded from the emulation's trace lines. */
final class Bus {
    /** A register read or write of one byte. */
    record Access(boolean read, int reg, int value) {}

    private static final Pattern READ =
            Pattern.compile("rdwr fd=\\d+ msgs=2 \\[55 0000 1 (\\p{XDigit}{2})\\] \\[55 0001 1 (\\p{XDigit}{2})\\] -> 2");
    private static final Pattern WRITE =
            Pattern.compile("rdwr fd=\\d+ msgs=1 \\[55 0000 2 (\\p{XDigit}{2})(\\p{XDigit}{2})\\] -> 1");

    static List<Access> accesses(List<String> lines) {
        List<Access> out = new ArrayList<>();
        for (String line : lines) {
            Matcher r = READ.matcher(line);
            Matcher w = WRITE.matcher(line);
            if (r.matches()) out.add(new Access(true, hex(r.group(1)), hex(r.group(2))));
            else if (w.matches()) out.add(new Access(false, hex(w.group(1)), hex(w.group(2))));
        }
        return out;
    }

    static long count(List<String> lines, String prefix) {
        return lines.stream().filter(l -> l.startsWith(prefix)).count();
    }

    /** The last value read from reg, or -1. */
    static int lastRead(List<String> lines, int reg) {
        int v = -1;
        for (Access a : accesses(lines)) if (a.read() && a.reg() == reg) v = a.value();
        return v;
    }

    /** The last value written to reg, or -1. */
    static int lastWrite(List<String> lines, int reg) {
        int v = -1;
        for (Access a : accesses(lines)) if (!a.read() && a.reg() == reg) v = a.value();
        return v;
    }

    /** The first value read from reg, or -1. */
    static int firstRead(List<String> lines, int reg) {
        for (Access a : accesses(lines)) if (a.read() && a.reg() == reg) return a.value();
        return -1;
    }

    /** A 16-bit register pair reg (low), reg + 1 (high) as first read. */
    static int firstReadWord(List<String> lines, int reg) {
        return firstRead(lines, reg) | (firstRead(lines, reg + 1) << 8);
    }

    /** A 16-bit register pair as last written, or -1 when either byte was not written. */
    static int lastWriteWord(List<String> lines, int reg) {
        int lo = lastWrite(lines, reg);
        int hi = lastWrite(lines, reg + 1);
        return lo < 0 || hi < 0 ? -1 : lo | (hi << 8);
    }

    private static int hex(String s) {
        return Integer.parseInt(s, 16);
    }

    private Bus() {}
}
