"""Tables of bench/run: medians turned into ratios against the peers.

  report.py runs RUNS_FILE        lines "workload impl nanoseconds peak_rss_kib"
  report.py library JSON_FILE     Google Benchmark output of library_bench (against the raw
                                  file, and writes against plain pwrite into a copy of the image's file)
  report.py fio JSON_FILE         prints nanoseconds per request of a fio job
  report.py pairs RUNS_FILE       lines "workload ours|peer nanoseconds peak_rss_kib": ours over peer
  report.py against OURS_JSON... -- THEIRS_JSON...
                                  library_bench outputs of two builds: ours over theirs, every kind
"""
import json
import statistics
import sys
from collections import defaultdict


def ratio(ours, peer):
    return f"{ours / peer:.2f}" if ours and peer else "-"


def read_runs(path):
    """Times and peak RSS by (workload, impl), and the workloads in the order they came."""
    times = defaultdict(list)
    rss = defaultdict(list)
    workloads = []
    with open(path) as lines:
        for line in lines:
            workload, impl, ns, kib = line.split()
            if workload not in workloads:
                workloads.append(workload)
            times[workload, impl].append(float(ns))
            rss[workload, impl].append(int(kib))
    return times, rss, workloads


def runs_table(path):
    times, rss, workloads = read_runs(path)

    def median(table, workload, impl):
        values = table.get((workload, impl))
        return statistics.median(values) if values else None

    def mib(workload, impl):
        value = median(rss, workload, impl)
        return f"{value / 1024:.1f}" if value else "-"

    print(f"{'workload':<18} {'ours/qemu':>9} {'ours/limit':>10} {'qemu/limit':>10}   "
          f"{'peak RSS MiB: ours':>18} {'qemu':>6} {'limit':>6}   runs")
    for w in workloads:
        ours, qemu, limit = (median(times, w, impl) for impl in ("ours", "qemu", "limit"))
        print(f"{w:<18} {ratio(ours, qemu):>9} {ratio(ours, limit):>10} {ratio(qemu, limit):>10}   "
              f"{mib(w, 'ours'):>18} {mib(w, 'qemu'):>6} {mib(w, 'limit'):>6}   {len(times.get((w, 'ours'), []))}")


UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


KINDS = ["fixed", "dynamic", "diff1", "diff4", "diff8"]


def library_medians(path):
    """Median entry of each benchmark in one library_bench output, by name."""
    with open(path) as source:
        entries = json.load(source)["benchmarks"]
    runs = defaultdict(list)
    medians = {}
    for entry in entries:
        name = entry["run_name"].removesuffix("/real_time")
        if entry.get("run_type") == "aggregate":
            if entry["aggregate_name"] == "median":
                medians[name] = entry
        else:
            runs[name].append(entry)
    for name, entries_of_run in runs.items():
        if name not in medians:
            medians[name] = sorted(entries_of_run, key=lambda e: e["real_time"])[len(entries_of_run) // 2]
    return medians


def entry_ns(entry):
    return entry["real_time"] * UNIT_NS[entry["time_unit"]]


def library_cases(names):
    """(op, size, pattern, region) of every case that the raw peer runs, in order."""
    rows = []
    for name in names:
        op, kind, size, pattern, region = name.split("/")
        if kind == "raw" and (op, size, pattern, region) not in rows:
            rows.append((op, size, pattern, region))
    return rows


def case_label(op, size, pattern, region):
    return f"{op} {size} {pattern} {region}" if region != "-" else f"{op} {size} {pattern}"


def library_table(path):
    medians = library_medians(path)

    def ns(name):
        entry = medians.get(name)
        return entry_ns(entry) if entry else None

    kinds = KINDS
    rows = library_cases(medians)
    print("time of QlVhdRead/QlVhdWrite over pread/pwrite on a raw file (open: over reading the metadata)")
    print(f"{'case':<26}" + "".join(f"{k:>9}" for k in kinds))
    peak = defaultdict(float)
    for op, size, pattern, region in rows:
        peer = ns(f"{op}/raw/{size}/{pattern}/{region}")
        cells = []
        for kind in ["raw"] + kinds:
            name = f"{op}/{kind}/{size}/{pattern}/{region}"
            if name in medians:
                peak[kind] = max(peak[kind], medians[name].get("peak_rss_mib", 0.0))
            if kind != "raw":
                cells.append(ratio(ns(name), peer))
        print(f"{case_label(op, size, pattern, region):<26}" + "".join(f"{c:>9}" for c in cells))
    print("peak RSS growth MiB, largest case: raw peer " + f"{peak['raw']:.1f}, " +
          ", ".join(f"{k} {peak[k]:.1f}" for k in kinds))
    file_kinds = [k for k in kinds if any(name.split("/")[1] == f"file-{k}" for name in medians)]
    file_rows = [row for row in rows if any(f"{row[0]}/file-{k}/{'/'.join(row[1:])}" in medians for k in file_kinds)]
    if not file_rows:
        return
    print()
    print("time of QlVhdWrite over pwrite at the same file offsets into a copy of the image's file (its plain-I/O limit)")
    print(f"{'case':<26}" + "".join(f"{k:>9}" for k in file_kinds))
    for op, size, pattern, region in file_rows:
        tail = f"{size}/{pattern}/{region}"
        cells = [ratio(ns(f"{op}/{k}/{tail}"), ns(f"{op}/file-{k}/{tail}")) for k in file_kinds]
        print(f"{case_label(op, size, pattern, region):<26}" + "".join(f"{c:>9}" for c in cells))


def against_table(*paths):
    """Ours over theirs for every case and kind (medians over the runs of each side), as
    plain times and as each side's time over its own raw pread of the same case."""
    split = paths.index("--")
    sides = []
    for side_paths in (paths[:split], paths[split + 1:]):
        times = defaultdict(list)
        for path in side_paths:
            for name, entry in library_medians(path).items():
                times[name].append(entry_ns(entry))
        sides.append({name: statistics.median(values) for name, values in times.items()})
    ours, theirs = sides

    def relative(side, name, raw):
        return side[name] / side[raw] if name in side and raw in side else None

    def over(name, raw):
        mine, other = relative(ours, name, raw), relative(theirs, name, raw)
        return ratio(mine, other) if mine and other else "-"

    for title, cell in (("time", lambda name, raw: ratio(ours.get(name), theirs.get(name))),
                        ("time over the same run's raw pread", over)):
        print(f"{title}: this tree over the other")
        against_rows(ours, cell)
        print()


def against_rows(ours, cell):
    kinds = ["raw"] + KINDS
    print(f"{'case':<26}" + "".join(f"{k:>9}" for k in kinds))
    shown = []
    for op, size, pattern, region in library_cases(ours):
        raw = f"{op}/raw/{size}/{pattern}/{region}"
        cells = [cell(f"{op}/{k}/{size}/{pattern}/{region}", raw) for k in kinds]
        shown += [float(c) for c in cells[1:] if c != "-"]
        print(f"{case_label(op, size, pattern, region):<26}" + "".join(f"{c:>9}" for c in cells))
    if shown:
        print(f"image kinds over all cases: median {statistics.median(shown):.3f}, "
              f"range {min(shown):.2f} to {max(shown):.2f}")


def pairs_table(path):
    """Lines "workload ours|peer nanoseconds peak_rss_kib": ours over peer."""
    times, rss, workloads = read_runs(path)
    print(f"{'workload':<24} {'ours/peer':>9} {'us/request: ours':>16} {'peer':>8}   "
          f"{'peak RSS MiB: ours':>18} {'peer':>6}   runs")
    for w in workloads:
        ours, peer = (statistics.median(times[w, impl]) for impl in ("ours", "peer"))
        ours_kib, peer_kib = (statistics.median(rss[w, impl]) / 1024 for impl in ("ours", "peer"))
        print(f"{w:<24} {ratio(ours, peer):>9} {ours / 1e3:>16.1f} {peer / 1e3:>8.1f}   "
              f"{ours_kib:>18.1f} {peer_kib:>6.1f}   {len(times[w, 'ours'])}")


def fio_ns_per_request(path):
    with open(path) as source:
        job = json.load(source)["jobs"][0]
    iops = job["read"]["iops"] + job["write"]["iops"]
    print(f"{1e9 / iops:.0f}")


if __name__ == "__main__":
    {"runs": runs_table, "library": library_table, "fio": fio_ns_per_request,
     "pairs": pairs_table, "against": against_table}[sys.argv[1]](*sys.argv[2:])
