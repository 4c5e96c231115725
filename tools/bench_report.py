#!/usr/bin/env python3
"""Turns the benchmark programs' JSON output into a table and a chart of
ratios. Every ratio is a time over a time (lower is better for the
library): the library's median over the peer's median, both from repeated
runs in one process.

Usage: bench_report.py --out DIR [--linux DIR] [--win32 DIR] [--machine TEXT]
       [--win32-machine TEXT] [--load TEXT] [--readme FILE]

Each input DIR holds the JSON files of one back end. Writes DIR/ratios.md and
one chart per back end: DIR/ratios.svg (Linux) and DIR/ratios-win32.svg.
With --readme, the table between the lines "<!-- ratios: begin -->" and
"<!-- ratios: end -->" of FILE is replaced by every case of ratios.md with
its ratio and target. Python 3 standard library only.
"""

import argparse
import datetime
import json
import math
import os
import statistics
import sys
from xml.sax.saxutils import escape

# A row: (label, numerator, denominator, target, how).
#   numerator, denominator: benchmark names without "/real_time".
#   target: the highest ratio that meets the goal, or None for context rows.
#   how: "ratio" (numerator / denominator), "scale:N" (the numerator's
#   per-operation time at N threads times N, over the denominator's at one:
#   1.0 is perfect scaling) or "ms" (the numerator's time in milliseconds,
#   not a ratio; the denominator is the numerator again).
LINUX_ROWS = [
    ("Uncontended OrvMutex lock(0) + unlock() / std::recursive_mutex",
     "mutex_lock0_unlock/zarvo", "mutex_lock0_unlock/std", 1.0, "ratio"),
    ("OrvCriticalSection enter + leave / std::recursive_mutex",
     "section_enter_leave/zarvo", "section_enter_leave/std", 2.25, "ratio"),
    ("OrvGuard scope on an OrvMutex / std::lock_guard",
     "guard_scope/zarvo", "guard_scope/std", None, "ratio"),
    ("Uncontended OrvReadWriteSection read entry + leave / std::shared_mutex",
     "read_section_enter_leave/zarvo", "read_section_enter_leave/std", 5.0, "ratio"),
    ("Ping-pong, OrvEventObject / std::condition_variable",
     "ping_pong/zarvo_event", "ping_pong/std_condition_variable", 1.5, "ratio"),
    ("Ping-pong, OrvSemaphore / std::condition_variable",
     "ping_pong/zarvo_semaphore", "ping_pong/std_condition_variable", None, "ratio"),
    ("Ping-pong, OrvCondition on OrvMutex / std::condition_variable",
     "ping_pong/zarvo_condition", "ping_pong/std_condition_variable", None, "ratio"),
    ("Ping-pong, OrvEventObject / bare futex hand-off",
     "ping_pong/zarvo_event", "ping_pong/floor", None, "ratio"),
    ("Ping-pong, std::condition_variable / bare futex hand-off",
     "ping_pong/std_condition_variable", "ping_pong/floor", None, "ratio"),
    ("Contended OrvMutex, 2 threads / std::mutex",
     "contended_mutex/zarvo/threads:2", "contended_mutex/std_mutex/threads:2", 1.0, "ratio"),
    ("Contended OrvMutex, 2 threads / std::recursive_mutex",
     "contended_mutex/zarvo/threads:2", "contended_mutex/std_recursive_mutex/threads:2", None, "ratio"),
    ("Contended OrvMutex, 4 threads / std::recursive_mutex",
     "contended_mutex/zarvo/threads:4", "contended_mutex/std_recursive_mutex/threads:4", 1.2, "ratio"),
    ("Contended OrvMutex, 8 threads / std::recursive_mutex",
     "contended_mutex/zarvo/threads:8", "contended_mutex/std_recursive_mutex/threads:8", 1.2, "ratio"),
    ("Contended OrvMutex, 16 threads / std::recursive_mutex",
     "contended_mutex/zarvo/threads:16", "contended_mutex/std_recursive_mutex/threads:16", 1.2, "ratio"),
    ("Contended section, 2 threads / std::mutex",
     "contended_section/zarvo/threads:2", "contended_section/std_mutex/threads:2", 1.5, "ratio"),
    ("Contended section, 2 threads / std::recursive_mutex",
     "contended_section/zarvo/threads:2", "contended_section/std/threads:2", None, "ratio"),
    ("Contended section, 4 threads / std::recursive_mutex",
     "contended_section/zarvo/threads:4", "contended_section/std/threads:4", None, "ratio"),
    ("Contended section, 8 threads / std::recursive_mutex (throughput >= 0.7x)",
     "contended_section/zarvo/threads:8", "contended_section/std/threads:8", 1 / 0.7, "ratio"),
    ("Contended section, 16 threads / std::recursive_mutex",
     "contended_section/zarvo/threads:16", "contended_section/std/threads:16", None, "ratio"),
    ("Wake-all, OrvManualEventObject set, 1 waiter / std::condition_variable::notify_all",
     "wake_all/zarvo/1", "wake_all/std/1", None, "ratio"),
    ("Wake-all, OrvManualEventObject set, 16 waiters / std::condition_variable::notify_all",
     "wake_all/zarvo/16", "wake_all/std/16", 1.3, "ratio"),
    ("Wake-all, OrvManualEventObject set, 256 waiters / std::condition_variable::notify_all",
     "wake_all/zarvo/256", "wake_all/std/256", 1.5, "ratio"),
    ("Read-mostly, 4 readers + 1 writer, 1% writes / std::shared_mutex",
     "read_mostly/zarvo/threads:5", "read_mostly/std/threads:5", 2.5, "ratio"),
    ("Contended read-write 90/10, 2 threads / std::shared_mutex",
     "contended_read_write/zarvo/threads:2", "contended_read_write/std/threads:2", None, "ratio"),
    ("Contended read-write 90/10, 4 threads / std::shared_mutex",
     "contended_read_write/zarvo/threads:4", "contended_read_write/std/threads:4", None, "ratio"),
    ("Contended read-write 90/10, 8 threads / std::shared_mutex",
     "contended_read_write/zarvo/threads:8", "contended_read_write/std/threads:8", None, "ratio"),
    ("Own OrvMutex per thread, 2 threads: cost per thread / 1 thread (scaling >= 0.8 N)",
     "own_mutex/zarvo/threads:2", "own_mutex/zarvo/threads:1", 1 / 0.8, "scale:2"),
    ("Own OrvMutex per thread, 4 threads: cost per thread / 1 thread (scaling >= 0.8 N)",
     "own_mutex/zarvo/threads:4", "own_mutex/zarvo/threads:1", 1 / 0.8, "scale:4"),
    ("Own OrvMutex per thread, 8 threads: cost per thread / 1 thread (scaling >= 0.8 N)",
     "own_mutex/zarvo/threads:8", "own_mutex/zarvo/threads:1", 1 / 0.8, "scale:8"),
    ("Own std::recursive_mutex per thread, 8 threads: cost per thread / 1 thread",
     "own_mutex/std/threads:8", "own_mutex/std/threads:1", None, "scale:8"),
    ("lockMultiple wait-any, last of 64 set / last of 2 set",
     "wait_any_last_set/zarvo/64", "wait_any_last_set/zarvo/2", None, "ratio"),
    ("lockMultiple wait-any, last of 2 set / WaitForMultipleObjects",
     "wait_any_last_set/zarvo/2", "wait_any_last_set/win32/2", 1.2, "ratio"),
    ("lockMultiple wait-any, last of 8 set / WaitForMultipleObjects",
     "wait_any_last_set/zarvo/8", "wait_any_last_set/win32/8", 1.2, "ratio"),
    ("lockMultiple wait-any, last of 64 set / WaitForMultipleObjects",
     "wait_any_last_set/zarvo/64", "wait_any_last_set/win32/64", None, "ratio"),
    ("lockMultiple wait-all over 8 set / WaitForMultipleObjects",
     "wait_all_set/zarvo/8", "wait_all_set/win32/8", None, "ratio"),
    ("WaitForMultipleObjects wait-all, 2 manual-reset events set / floor, two loads per set event",
     "wait_all_manual_set/win32/2", "wait_all_manual_set/floor/2", 1.0, "ratio"),
    ("WaitForMultipleObjects wait-all, 8 manual-reset events set / floor, two loads per set event",
     "wait_all_manual_set/win32/8", "wait_all_manual_set/floor/8", 1.0, "ratio"),
    ("WaitForMultipleObjects wait-all, 64 manual-reset events set / floor, two loads per set event",
     "wait_all_manual_set/win32/64", "wait_all_manual_set/floor/64", 1.0, "ratio"),
    ("WaitForMultipleObjects wait-all, two sets of 32 set manual-reset events in turn / floor, two loads per set event",
     "wait_all_manual_two_sets/win32/32", "wait_all_manual_two_sets/floor/32", None, "ratio"),
    ("WaitForMultipleObjects wait-all, 64 auto-reset events set before, the wait alone / per-event lock floor",
     "wait_all_auto_set/win32/64", "wait_all_auto_set/floor/64", 1.2, "ratio"),
    ("Uncontended OrvNamedMutex lock(INFINITE) + unlock() / robust shared pthread mutex",
     "named_mutex_lock_unlock/zarvo", "named_mutex_lock_unlock/floor", 1.5, "ratio"),
    ("Uncontended WaitForSingleObject + ReleaseMutex, named handle / robust shared pthread mutex",
     "named_mutex_wait_release/zarvo", "named_mutex_wait_release/floor", 1.5, "ratio"),
    ("Two processes on one name (lock, ++counter, unlock) / robust shared pthread mutex",
     "named_mutex_two_processes/zarvo", "named_mutex_two_processes/floor", 1.5, "ratio"),
    ("Create + close of a fresh name / shm_open page made, mapped and removed",
     "named_mutex_create_close/zarvo", "named_mutex_create_close/floor", 1.5, "ratio"),
    ("Open + close of a name another process holds / shm_open page opened and unmapped",
     "named_mutex_open_held_close/zarvo", "named_mutex_open_held_close/floor", 2.0, "ratio"),
    ("Eager deadlock check on / off, a churn of 16 threads over 8 mutexes taken in pairs, a semaphore, an event "
     "and a condition",
     "eager_churn/on", "eager_churn/off", 1 / 0.8, "ratio"),
    ("Eager deadlock check, the churn over named mutexes, 20,000 files of another user planted as boards / none",
     "eager_named_churn/planted", "eager_named_churn/on", 1.1, "ratio"),
    ("getWaitReport of a layered wait-all graph of 60 threads without a cycle, in ms (not a ratio)",
     "layered_report/60", "layered_report/60", 50.0, "ms"),
    ("OrvSemaphore getCount / a count read under std::mutex",
     "semaphore_get_count/zarvo", "semaphore_get_count/std", None, "ratio"),
    ("OrvDateTime from the clock / std::chrono::system_clock::now",
     "date_time_now/zarvo", "date_time_now/std", None, "ratio"),
    ("getShortLocalString / strftime(\"%x %X\")",
     "short_local_string/zarvo", "short_local_string/std", None, "ratio"),
]

# On Windows the peer is the bare Win32 calls that the library makes, and
# the goal is the same for every row.
WIN32_TARGET = 1.1
WIN32_ROWS = [
    ("Uncontended OrvMutex lock(0) + unlock() / WaitForSingleObject + ReleaseMutex",
     "mutex_lock0_unlock/zarvo", "mutex_lock0_unlock/win32", WIN32_TARGET, "ratio"),
    ("Uncontended OrvNamedMutex lock(0) + unlock() / WaitForSingleObject + ReleaseMutex",
     "named_mutex_lock0_unlock/zarvo", "named_mutex_lock0_unlock/win32", WIN32_TARGET, "ratio"),
    ("Uncontended OrvNamedMutex lock(INFINITE) + unlock() / WaitForSingleObject + ReleaseMutex",
     "named_mutex_lock_unlock/zarvo", "named_mutex_lock_unlock/win32", WIN32_TARGET, "ratio"),
    ("OrvCriticalSection enter + leave / WaitForSingleObject + ReleaseMutex",
     "section_enter_leave/zarvo", "section_enter_leave/win32", WIN32_TARGET, "ratio"),
    ("OrvGuard scope on an OrvMutex / WaitForSingleObject + ReleaseMutex",
     "guard_scope/zarvo", "guard_scope/win32", WIN32_TARGET, "ratio"),
    ("Ping-pong, OrvEventObject / SetEvent + WaitForSingleObject",
     "ping_pong/zarvo_event", "ping_pong/win32_event", WIN32_TARGET, "ratio"),
    ("Ping-pong, OrvSemaphore / ReleaseSemaphore + WaitForSingleObject",
     "ping_pong/zarvo_semaphore", "ping_pong/win32_semaphore", WIN32_TARGET, "ratio"),
    ("Ping-pong, OrvCondition on OrvMutex / std::condition_variable",
     "ping_pong/zarvo_condition", "ping_pong/std_condition_variable", None, "ratio"),
    ("Ping-pong, SetEvent + WaitForSingleObject / WaitOnAddress hand-off",
     "ping_pong/win32_event", "ping_pong/floor", None, "ratio"),
    ("Contended section, 2 threads / WaitForSingleObject + ReleaseMutex",
     "contended_section/zarvo/threads:2", "contended_section/win32/threads:2", WIN32_TARGET, "ratio"),
    ("Contended section, 4 threads / WaitForSingleObject + ReleaseMutex",
     "contended_section/zarvo/threads:4", "contended_section/win32/threads:4", WIN32_TARGET, "ratio"),
    ("Contended section, 8 threads / WaitForSingleObject + ReleaseMutex",
     "contended_section/zarvo/threads:8", "contended_section/win32/threads:8", WIN32_TARGET, "ratio"),
    ("Contended section, 16 threads / WaitForSingleObject + ReleaseMutex",
     "contended_section/zarvo/threads:16", "contended_section/win32/threads:16", WIN32_TARGET, "ratio"),
    ("Contended OrvMutex, 2 threads / WaitForSingleObject + ReleaseMutex",
     "contended_mutex/zarvo/threads:2", "contended_section/win32/threads:2", WIN32_TARGET, "ratio"),
    ("Contended OrvMutex, 16 threads / WaitForSingleObject + ReleaseMutex",
     "contended_mutex/zarvo/threads:16", "contended_section/win32/threads:16", WIN32_TARGET, "ratio"),
    ("OrvReadWriteSection read entry + leave / its eight Win32 calls",
     "read_section_enter_leave/zarvo", "read_section_enter_leave/win32", WIN32_TARGET, "ratio"),
    ("Wake-all, OrvManualEventObject set, 16 waiters / SetEvent on a manual-reset event",
     "wake_all/zarvo/16", "wake_all/win32/16", WIN32_TARGET, "ratio"),
    ("Wake-all, OrvManualEventObject set, 256 waiters / SetEvent on a manual-reset event",
     "wake_all/zarvo/256", "wake_all/win32/256", WIN32_TARGET, "ratio"),
    ("Own OrvMutex per thread, 2 threads / bare mutex handle per thread",
     "own_mutex/zarvo/threads:2", "own_mutex/win32/threads:2", WIN32_TARGET, "ratio"),
    ("Own OrvMutex per thread, 4 threads / bare mutex handle per thread",
     "own_mutex/zarvo/threads:4", "own_mutex/win32/threads:4", WIN32_TARGET, "ratio"),
    ("Own OrvMutex per thread, 8 threads / bare mutex handle per thread",
     "own_mutex/zarvo/threads:8", "own_mutex/win32/threads:8", WIN32_TARGET, "ratio"),
    ("lockMultiple wait-any, last of 2 set / WaitForMultipleObjects",
     "wait_any_last_set/zarvo/2", "wait_any_last_set/win32/2", WIN32_TARGET, "ratio"),
    ("lockMultiple wait-any, last of 8 set / WaitForMultipleObjects",
     "wait_any_last_set/zarvo/8", "wait_any_last_set/win32/8", WIN32_TARGET, "ratio"),
    ("lockMultiple wait-any, last of 64 set / WaitForMultipleObjects",
     "wait_any_last_set/zarvo/64", "wait_any_last_set/win32/64", WIN32_TARGET, "ratio"),
    ("lockMultiple wait-all over 8 set / WaitForMultipleObjects",
     "wait_all_set/zarvo/8", "wait_all_set/win32/8", WIN32_TARGET, "ratio"),
    ("OrvSemaphore getCount / its four Win32 calls",
     "semaphore_get_count/zarvo", "semaphore_get_count/win32", WIN32_TARGET, "ratio"),
    ("OrvDateTime from the clock / GetSystemTime + SystemTimeToFileTime",
     "date_time_now/zarvo", "date_time_now/win32", WIN32_TARGET, "ratio"),
    ("getShortLocalString / its Win32 calls into a std::string",
     "short_local_string/zarvo", "short_local_string/win32", WIN32_TARGET, "ratio"),
]


def load_medians(directory):
    """Median real time (ns) per benchmark over its repetitions."""
    samples = {}
    repetitions = 0
    for entry in sorted(os.listdir(directory)):
        if not entry.endswith(".json"):
            continue
        with open(os.path.join(directory, entry), encoding="utf-8") as handle:
            data = json.load(handle)
        for bench in data.get("benchmarks", []):
            if bench.get("run_type", "iteration") != "iteration" or bench.get("error_occurred"):
                continue
            name = bench.get("run_name", bench["name"]).replace("/real_time", "").replace("/manual_time", "")
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[bench.get("time_unit", "ns")]
            samples.setdefault(name, []).append(float(bench["real_time"]) * scale)
            repetitions = max(repetitions, int(bench.get("repetitions", 1)))
    return {name: statistics.median(values) for name, values in samples.items()}, repetitions


def evaluate(rows, medians):
    results = []
    for label, top, bottom, target, how in rows:
        if top not in medians or bottom not in medians:
            results.append((label, None, None, None, target))
            continue
        a, b = medians[top], medians[bottom]
        if how.startswith("scale:"):
            ratio = a * int(how.split(":")[1]) / b
        elif how == "ms":
            ratio = a / 1e6
        else:
            ratio = a / b
        results.append((label, a, b, ratio, target))
    return results


def figure(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.1f ns" % ns


def verdict(ratio, target):
    if ratio is None:
        return "not measured"
    if target is None:
        return ""
    return "met" if ratio <= target else "**missed**"


def markdown(title, machine, repetitions, results, chart, note):
    lines = ["## " + title, "", machine, "",
             "Medians of %d repetitions in one process; ratio = library time / peer time "
             "(lower is better)." % repetitions, ""]
    if note:
        lines += [note, ""]
    lines += ["| Case | Library | Peer | Ratio | Target | |", "|---|---:|---:|---:|---:|---|"]
    for label, a, b, ratio, target in results:
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            label.replace("|", "\\|"), figure(a), figure(b),
            "n/a" if ratio is None else "%.2f" % ratio,
            "" if target is None else "<= %.2f" % target, verdict(ratio, target)))
    lines += ["", "![%s](%s)" % (title, chart), ""]
    return "\n".join(lines)


# What the bars' colours and the tick mean, shown under every chart.
LEGEND = (("#3c9d5d", "target met"), ("#d9822b", "target missed"), ("#9aa5b1", "no target"))
LEGEND_HEIGHT = 24


def svg_legend(x, y):
    """The legend line of a chart, its top at y."""
    out = []
    for colour, meaning in LEGEND:
        out.append('<rect x="%d" y="%d" width="14" height="12" fill="%s"/>' % (x, y + 4, colour))
        out.append('<text x="%d" y="%d" fill="#222">%s</text>' % (x + 20, y + 15, escape(meaning)))
        x += 130
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#c0392b" stroke-width="2"/>' % (
        x + 7, y + 2, x + 7, y + 18))
    out.append('<text x="%d" y="%d" fill="#222">the case\'s target</text>' % (x + 20, y + 15))
    return out


def svg_chart(title, subtitle, results):
    """Horizontal bars on a logarithmic axis; a tick marks each target; a
    legend under the axis says what the colours mean."""
    rows = [r for r in results if r[3] is not None]
    label_width, bar_width, row_height, top, bottom_margin = 560, 420, 22, 64, 40
    width = label_width + bar_width + 80
    height = top + row_height * max(1, len(rows)) + bottom_margin + LEGEND_HEIGHT
    ratios = [r[3] for r in rows] + [r[4] for r in rows if r[4] is not None] + [1.0]
    low = 2.0 ** math.floor(math.log2(max(min(ratios), 1e-3)))
    high = 2.0 ** math.ceil(math.log2(max(ratios) * 1.05))
    if high <= low:
        high = low * 2

    def x(value):
        value = min(max(value, low), high)
        return label_width + bar_width * (math.log2(value) - math.log2(low)) / (math.log2(high) - math.log2(low))

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="15" font-weight="bold">%s</text>' % escape(title),
           '<text x="10" y="42" fill="#444">%s</text>' % escape(subtitle)]
    axis = height - bottom_margin - LEGEND_HEIGHT
    tick = low
    while tick <= high * 1.0001:
        tx = x(tick)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s"/>' % (
            tx, top - 6, tx, axis, "#888" if tick == 1.0 else "#e4e4e4"))
        text = ("%g" % tick) if tick >= 1 else ("1/%g" % (1 / tick))
        out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#444">%s</text>' % (
            tx, axis + 16, text))
        tick *= 2
    out.append('<text x="%d" y="%d" text-anchor="middle" fill="#444">ratio (library / peer, log scale; '
               'red tick: target)</text>' % (label_width + bar_width // 2, axis + 34))
    out += svg_legend(10, axis + 40)
    for i, (label, _, _, ratio, target) in enumerate(rows):
        y = top + i * row_height
        if target is None:
            colour = "#9aa5b1"
        elif ratio <= target:
            colour = "#3c9d5d"
        else:
            colour = "#d9822b"
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (
            label_width - 8, y + 15, escape(label)))
        x0, x1 = x(1.0), x(ratio)
        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>' % (
            min(x0, x1), y + 4, max(abs(x1 - x0), 1.0), row_height - 8, colour))
        right = max(x0, x1, x(target) if target is not None else x0)
        out.append('<text x="%.1f" y="%d" fill="#222">%.2f</text>' % (right + 4, y + 15, ratio))
        if target is not None:
            tx = x(target)
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#c0392b" stroke-width="2"/>' % (
                tx, y + 1, tx, y + row_height - 1))
    out.append("</svg>")
    return "\n".join(out) + "\n"


README_BEGIN = "<!-- ratios: begin -->"
README_END = "<!-- ratios: end -->"


def write_readme_table(path, today, every, load):
    """Every case of ratios.md, misses and cases without a target included."""
    lines = [README_BEGIN, ""]
    for short, machine, _ in every:
        lines.append("%s: measured on %s, %s%s." % (short, today, machine, "; load: " + load if load else ""))
        lines.append("")
    lines += ["| Back end | Case | Ratio | Target | |", "|---|---|---:|---:|---|"]
    for short, _, results in every:
        for label, _, _, ratio, target in results:
            lines.append("| %s | %s | %s | %s | %s |" % (
                short, label.replace("|", "\\|"), "n/a" if ratio is None else "%.2f" % ratio,
                "" if target is None else "<= %.2f" % target, verdict(ratio, target)))
    lines += ["", README_END]
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        sys.exit("bench_report.py: %s has no %s ... %s block" % (path, README_BEGIN, README_END))
    text = text[:begin] + "\n".join(lines) + text[end + len(README_END):]
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    print("wrote the table of %s" % path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--linux")
    parser.add_argument("--win32")
    parser.add_argument("--machine", default="")
    parser.add_argument("--win32-machine", default="")
    parser.add_argument("--load", default="", help="what else ran on the machine meanwhile")
    parser.add_argument("--readme")
    args = parser.parse_args()
    if not args.linux and not args.win32:
        parser.error("give --linux, --win32 or both")
    os.makedirs(args.out, exist_ok=True)
    today = datetime.date.today().isoformat()
    sections = ["# Benchmark ratios", "",
                "Written by tools/bench.sh on %s. Figures of a run on a shared or virtual machine "
                "move by several per cent between runs; the ratios of cases measured side by side "
                "move less." % today, ""]
    if args.load:
        sections[2] += " Load during the run: %s." % args.load
    missed = 0
    summary = ["## Targets", "", "| Back end | Case | Ratio | Target | |", "|---|---|---:|---:|---|"]
    every = []
    for kind, directory, rows, chart, machine, note in (
            ("Linux", args.linux, LINUX_ROWS, "ratios.svg", args.machine, ""),
            ("Windows (32-bit build under Wine)", args.win32, WIN32_ROWS, "ratios-win32.svg",
             args.win32_machine or args.machine,
             "Wine runs kernel-object calls through its server process, so these figures show what "
             "the library adds to the Win32 calls it makes, not what they cost on Windows. The library "
             "makes an unbounded wait as waits of ten-minute slices; the bare peers make the same "
             "calls.")):
        if not directory:
            continue
        medians, repetitions = load_medians(directory)
        results = evaluate(rows, medians)
        missed += sum(1 for r in results if r[4] is not None and (r[3] is None or r[3] > r[4]))
        short = "Linux" if kind == "Linux" else "Windows (Wine)"
        every.append((short, machine, results))
        for label, _, _, ratio, target in results:
            if target is None:
                continue
            summary.append("| %s | %s | %s | <= %.2f | %s |" % (
                short, label.replace("|", "\\|"), "n/a" if ratio is None else "%.2f" % ratio, target,
                verdict(ratio, target)))
        title = "Zarvo benchmarks, %s" % kind
        with open(os.path.join(args.out, chart), "w", encoding="utf-8") as handle:
            handle.write(svg_chart(title, "%s, %s" % (today, machine), results))
        sections.append(markdown(title, "%s, %s." % (today, machine), repetitions, results, chart, note))
    sections[4:4] = summary + [""]
    with open(os.path.join(args.out, "ratios.md"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(sections))
    print("wrote %s (%d target(s) missed)" % (os.path.join(args.out, "ratios.md"), missed))
    if args.readme:
        write_readme_table(args.readme, today, every, args.load)
    return 0


if __name__ == "__main__":
    sys.exit(main())
