#!/usr/bin/env python3
"""Side-by-side timing of `chronoquill list-events` and `khal list` for one month.

Builds a vdir of 5,000 events (200 of them repeating weekly) in a temporary folder, then
times both tools over the same folder in one run and prints the median of several runs
of each, interleaved. khal's first run fills its cache and is reported apart; its later
runs use it. chronoquill likewise keeps an index of the folder in its cache folder once
the files have been left alone for two seconds (it never trusts stamps younger than
that); its first run after that builds the index, later runs use it. chronoquill without
an index (a cache folder it cannot create) is timed in the same rounds for reference.

usage: list_events_vs_khal.py CHRONOQUILL [--runs N] [--keep DIR]
"""
import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

EVENTS = 5000
REPEATING = 200
MONTH_START = "2025-03-01"


def write_vdir(root):
    cal = os.path.join(root, "calendars", "bench")
    os.makedirs(cal)
    with open(os.path.join(cal, "displayname"), "w") as f:
        f.write("Bench\n")
    rnd = random.Random(42)
    for i in range(EVENTS):
        uid = f"bench-{i:05d}"
        # Single events spread over 2024-2025; repeating ones start in 2024.
        day = rnd.randrange(0, 730)
        y, m, d = 2024 + day // 365, (day % 365) // 31 + 1, (day % 365) % 28 + 1
        hour = rnd.randrange(7, 19)
        lines = [
            "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//bench//EN",
            "BEGIN:VTIMEZONE", "TZID:Europe/Berlin",
            "BEGIN:STANDARD", "DTSTART:19701025T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "END:STANDARD",
            "BEGIN:DAYLIGHT", "DTSTART:19700329T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "END:DAYLIGHT",
            "END:VTIMEZONE",
            "BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20240101T000000Z",
            f"DTSTART;TZID=Europe/Berlin:{y:04d}{m:02d}{d:02d}T{hour:02d}0000",
            f"DTEND;TZID=Europe/Berlin:{y:04d}{m:02d}{d:02d}T{hour:02d}4500",
            f"SUMMARY:Event {i}", f"LOCATION:Room {i % 17}",
        ]
        if i < REPEATING:
            lines.append("RRULE:FREQ=WEEKLY")
        lines += ["END:VEVENT", "END:VCALENDAR", ""]
        with open(os.path.join(cal, uid + ".ics"), "w") as f:
            f.write("\r\n".join(lines))
    return cal


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def time_runs(cmd, env, runs):
    """Wall-clock seconds and CPU seconds (user + system) of each run."""
    samples = []
    cpu = []
    out = b""
    for _ in range(runs):
        c0 = child_cpu()
        t0 = time.perf_counter()
        proc = subprocess.run(cmd, env=env, capture_output=True, check=False)
        samples.append(time.perf_counter() - t0)
        cpu.append(child_cpu() - c0)
        out = proc.stdout
        if proc.returncode != 0:
            sys.exit(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr.decode()[:400]}")
    return samples, cpu, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("chronoquill")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--keep")
    args = ap.parse_args()
    khal = shutil.which("khal")
    if not khal:
        sys.exit("khal is not installed (apt-get install khal)")

    work = args.keep or tempfile.mkdtemp(prefix="chronoquill-bench-")
    try:
        cal = write_vdir(work)
        config = os.path.join(work, "khal.conf")
        with open(config, "w") as f:
            f.write(f"[calendars]\n[[bench]]\npath = {cal}\n\n"
                    f"[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                    f"longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                    f"longdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = Europe/Berlin\n"
                    f"default_timezone = Europe/Berlin\n\n"
                    f"[sqlite]\npath = {os.path.join(work, 'khal.db')}\n")
        env = dict(os.environ, TZ="Europe/Berlin", HOME=work,
                   XDG_CACHE_HOME=os.path.join(work, "cache"),
                   CHRONOQUILL_CALENDARS=os.path.join(work, "calendars"))
        no_index_env = dict(env, XDG_CACHE_HOME="/proc/no-cache-here")

        cq_cmd = [args.chronoquill, "list-events",
                  f'{{"startDate":"{MONTH_START}","endDate":"2025-04-01","limit":0}}']
        khal_cmd = [khal, "-c", config, "list", "--format", "{start} {title}",
                    MONTH_START, "31d"]

        cold, _, _ = time_runs(khal_cmd, env, 1)
        # The files must be older than the index's settling time before it keeps them.
        time.sleep(max(0.0, 2.2 - (time.time() - os.stat(cal).st_mtime)))
        cq_cold, _, _ = time_runs(cq_cmd, env, 1)
        # Interleaved rounds, so that a busy machine weighs on both tools alike.
        khal_samples, khal_cpu, cq_samples, cq_cpu, plain_samples = [], [], [], [], []
        for _ in range(args.runs):
            w, c, khal_out = time_runs(khal_cmd, env, 1)
            khal_samples += w
            khal_cpu += c
            w, c, cq_out = time_runs(cq_cmd, env, 1)
            cq_samples += w
            cq_cpu += c
            w, _, plain_out = time_runs(cq_cmd, no_index_env, 1)
            plain_samples += w
            if plain_out != cq_out:
                sys.exit("chronoquill listed differently with and without its index")

        import json
        cq_count = len(json.loads(cq_out))
        khal_count = sum(1 for line in khal_out.decode().splitlines()
                         if line.strip() and line[0].isdigit() and "Event" in line)
        cq_ms = statistics.median(cq_samples) * 1000
        khal_ms = statistics.median(khal_samples) * 1000
        cq_cpu_ms = statistics.median(cq_cpu) * 1000
        khal_cpu_ms = statistics.median(khal_cpu) * 1000
        print(f"vdir: {EVENTS} events, {REPEATING} weekly; month from {MONTH_START}; "
              f"medians of {args.runs} interleaved runs; load average {os.getloadavg()[0]:.1f}")
        print(f"chronoquill list-events: {cq_ms:8.1f} ms wall {cq_cpu_ms:8.1f} ms cpu "
              f"({cq_count} occurrences)")
        print(f"khal list (cached):      {khal_ms:8.1f} ms wall {khal_cpu_ms:8.1f} ms cpu "
              f"({khal_count} lines)")
        print(f"khal list (first run):   {cold[0] * 1000:8.1f} ms wall (builds its cache)")
        print(f"chronoquill, no index:   {statistics.median(plain_samples) * 1000:8.1f} ms wall")
        print(f"chronoquill (first run): {cq_cold[0] * 1000:8.1f} ms wall (builds its index)")
        print(f"speed-up over cached khal: {khal_ms / cq_ms:.1f}x wall, "
              f"{khal_cpu_ms / cq_cpu_ms:.1f}x cpu")
        if cq_count != khal_count:
            print(f"warning: the tools listed different counts ({cq_count} vs {khal_count})")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
