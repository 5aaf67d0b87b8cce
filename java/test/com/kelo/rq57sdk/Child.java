package com.kelo.rq57sdk;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A fresh JVM running {@link NativeDriver} over the i2c-dev emulation, which
 * the test JVM's LD_PRELOAD passes on. Each child has its own sensor world
 * (RQ57_SIM...), trace and register dump; its stderr carries the Android log.
 */
final class Child {
    /** One Android log message: tag, priority letter, text as formatted. */
    record Log(String tag, char priority, String text) {}

    static final class Result {
        final int exitCode;
        final List<String> out;
        final String err;
        final List<String> trace;
        /** The direct registers of the first node in the dump (the only one, mostly). */
        final Map<Integer, Integer> direct;
        /** The direct registers of each node opened, by node number. */
        final Map<Integer, Map<Integer, Integer>> directByNode = new HashMap<>();
        final List<Log> logs = new ArrayList<>();

        Result(int exitCode, List<String> out, String err, List<String> trace, List<String> dump) {
            this.exitCode = exitCode;
            this.out = out;
            this.err = err;
            this.trace = trace;
            Map<Integer, Integer> first = null;
            Map<Integer, Integer> node = new HashMap<>();
            for (String line : dump) {
                String[] w = line.split(" ");
                if (w[0].equals("node")) {
                    node = directByNode.computeIfAbsent(Integer.parseInt(w[1]), k -> new HashMap<>());
                    if (first == null) first = node;
                }
                if (w[0].equals("direct")) node.put(Integer.parseInt(w[1], 16), Integer.parseInt(w[2], 16));
            }
            direct = first != null ? first : node;
            parseLogs(err);
        }

        // liblog writes "TAG P MM-DD HH:MM:SS PID TID TEXT\n"; TEXT may span lines.
        private static final Pattern HEADER =
                Pattern.compile("(?m)^(\\S+) ([VDIWEF]) \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +\\d+ +\\d+ ");

        private void parseLogs(String text) {
            Matcher m = HEADER.matcher(text);
            List<int[]> spans = new ArrayList<>();
            List<String[]> heads = new ArrayList<>();
            while (m.find()) {
                spans.add(new int[] {m.start(), m.end()});
                heads.add(new String[] {m.group(1), m.group(2)});
            }
            for (int i = 0; i < spans.size(); i++) {
                int end = i + 1 < spans.size() ? spans.get(i + 1)[0] : text.length();
                String body = text.substring(spans.get(i)[1], end);
                if (body.endsWith("\n")) body = body.substring(0, body.length() - 1);  // liblog's own line end
                logs.add(new Log(heads.get(i)[0], heads.get(i)[1].charAt(0), body));
            }
        }

        /** What the index-th command printed. */
        String result(int index) {
            String prefix = index + " ";
            return out.stream().filter(l -> l.startsWith(prefix)).map(l -> l.substring(prefix.length()))
                    .findFirst().orElseThrow(() -> new AssertionError(
                            "no result " + index + " in " + out + "\nstderr: " + tail(err)));
        }

        int status(int index) {
            return Integer.parseInt(result(index));
        }

        /** The trace lines of the index-th command, without their time stamps. */
        List<String> traffic(int index) {
            int start = trace.indexOf("mark " + index);
            assertTrue(start >= 0, "no mark " + index);
            List<String> lines = new ArrayList<>();
            for (int i = start + 1; i < trace.size() && !trace.get(i).startsWith("mark "); i++) {
                lines.add(trace.get(i).replaceFirst("^t=\\d+ ", ""));
            }
            return lines;
        }

        List<Log> logsWithTag(String tag) {
            return logs.stream().filter(l -> l.tag().equals(tag)).toList();
        }

        /** 16-bit little-endian value of the model's direct registers reg, reg + 1. */
        int directWord(int reg) {
            return direct.get(reg) | (direct.get(reg + 1) << 8);
        }

        /** The direct registers of node n at exit; fails when n was never opened. */
        Map<Integer, Integer> directOf(int n) {
            Map<Integer, Integer> regs = directByNode.get(n);
            assertTrue(regs != null, "node " + n + " was never opened: " + directByNode.keySet());
            return regs;
        }
    }

    static String tail(String s) {
        return s.length() > 2000 ? "..." + s.substring(s.length() - 2000) : s;
    }

    static Result run(Map<String, String> world, String... commands) {
        return runWith(System.getProperty("java.class.path"), world, commands);
    }

    static Result runWith(String classPath, Map<String, String> world, String... commands) {
        try {
            Path dir = Files.createTempDirectory("rq57child");
            Path trace = dir.resolve("trace");
            Path dump = dir.resolve("dump");
            Path out = dir.resolve("out");
            Path err = dir.resolve("err");
            List<String> cmd = new ArrayList<>(List.of(
                    Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                    "-Xshare:auto", "-XX:TieredStopAtLevel=1",
                    "-Djava.library.path=" + System.getProperty("java.library.path"),
                    "-cp", classPath, NativeDriver.class.getName()));
            cmd.addAll(List.of(commands));
            ProcessBuilder pb = new ProcessBuilder(cmd).redirectOutput(out.toFile()).redirectError(err.toFile());
            Map<String, String> env = pb.environment();
            env.keySet().removeIf(k -> k.startsWith("RQ57_SIM"));
            env.put("RQ57_SIM_TRACE", trace.toString());
            env.put("RQ57_SIM_DUMP", dump.toString());
            env.putAll(world);
            Process p = pb.start();
            if (!p.waitFor(120, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                fail("child JVM did not finish: " + String.join(" ", commands));
            }
            return new Result(p.exitValue(), Files.readAllLines(out),
                    Files.readString(err, StandardCharsets.ISO_8859_1),
                    Files.exists(trace) ? Files.readAllLines(trace) : List.of(),
                    Files.exists(dump) ? Files.readAllLines(dump) : List.of());
        } catch (IOException | InterruptedException e) {
            throw new AssertionError(e);
        }
    }

    private Child() {}
}
