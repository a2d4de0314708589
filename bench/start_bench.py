#!/usr/bin/env python3
"""The service's start and its idle memory, beside dbus-daemon's (bench/README.md, "Service start and idle
memory"). Run by hand from the release tree; never in CI.

    python3 bench/start_bench.py [--rounds N] [--tree release] [--settle S] [--only tessaril|dbus]

Each round, on a fresh TESSARIL_ROOT (and a fresh folder for D-Bus):

- Tessaril: the service is installed under the root as scripts/run installs it (the same files, the same
  registry values, "/install", one active user session in the root's session table), then its supervisor
  tessaril-svcmon is started in the foreground together with tessaril_start_ask, which asks
  "Gorsey.Get.DelayStart.Status" every 2 ms until the system monitor answers. Start = from the supervisor's
  fork to the reply's arrival in the asking peer.
- D-Bus: dbus-daemon is started on a private configuration whose service folder names one activatable
  service (tessaril_start_dbus_peer serve); once it prints its address, tessaril_start_dbus_peer ask calls
  that service's method, which makes the daemon start it. Start = from the daemon's fork to the reply.

CPU: utime + stime of every process of the started tree (the supervisor and everything below it; the
daemon and the service it started) at the reply, including the processes of the tree that ended before
(this program is their subreaper). The asking peers are not counted. Then the tree is left alone until its
CPU time stops growing (and, for Tessaril, the session's host runs), and its memory is read from
/proc/PID/smaps_rollup: Rss, Pss and Anonymous (private and shared anonymous pages) of each process.
The 1-minute load average is printed with every round.
"""
import argparse
import ctypes
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")
INSTALL_FILES = [
    "TessarilService", "Wyndmoor", "Dravinsa.dll", "tessaril-svcmon", "tessaril-svcctl", "tessaril-pending-ops",
    "Lintoff", "TessarilReg", "libtessaril-platform.so", "libtessaril-desktop.so", "TessarilRegex.dll", "Stanlow.dll", "Pellrow.dll",
    "Gorsey.dll", "Korvane.dll", "Hethra.dll", "DemoModule.dll", "FaskettShim.dll", "Faskett.dll", "Orrimel.dll",
    "tessaril-regsvr", "bus-policy.conf",
]
SESSION = 7

# Children of processes that end are handed to this program, so their CPU time is not lost.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


EXCLUDED = set()  # the asking peers


class Reaper:
    """Reaps ended children; keeps the CPU time of those that are not in `excluded`."""

    def __init__(self):
        self.excluded = EXCLUDED
        self.ms = 0.0

    def reap(self):
        while True:
            try:
                pid, _, usage = os.wait4(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid not in self.excluded:
                self.ms += (usage.ru_utime + usage.ru_stime) * 1000


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def tree(root_pids):
    """The live processes below (and including) root_pids, found through their parents."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(stat_fields(entry)[1])
            except (OSError, ValueError, IndexError):
                pass
    # A process whose parent ended (dbus-daemon starts a service through a process that ends) is this
    # program's child now; every such child but the asking peers belongs to the tree measured.
    found = [p for p in root_pids if p in parents]
    found += [p for p, parent in parents.items() if parent == os.getpid() and p not in found and p not in EXCLUDED]
    changed = True
    while changed:
        changed = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.append(pid)
                changed = True
    return found


def tree_cpu_ms(pids, reaper):
    """CPU time of the live processes (their own clock: every thread, ended ones too, to the nanosecond;
    with the children each has waited for, in clock ticks) and of the tree's processes reaped here."""
    total = reaper.ms
    for pid in pids:
        try:
            f = stat_fields(pid)
            total += time.clock_gettime(((~pid) << 3) | 2) * 1000  # the process's CPU clock
        except OSError:
            continue
        total += (int(f[13]) + int(f[14])) * 1000 / TICKS
    return total


def name_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
        return os.path.basename(argv[0].decode()) + ("" if len(argv) < 3 else " " + argv[1].decode())
    except OSError:
        return "?"


def memory_files(pids):
    """kB held in memory files (a trust check's sealed copies, which the loaded libraries map): each file
    once, whether a process holds it open or maps it. Not part of Rss unless mapped and touched."""
    seen = {}
    for pid in pids:
        for folder in (f"/proc/{pid}/fd", f"/proc/{pid}/map_files"):
            try:
                entries = os.listdir(folder)
            except OSError:
                continue
            for entry in entries:
                try:
                    if os.readlink(f"{folder}/{entry}").startswith("/memfd:"):
                        st = os.stat(f"{folder}/{entry}")
                        seen[(st.st_dev, st.st_ino)] = st.st_blocks // 2
                except OSError:
                    pass
    return sum(seen.values())


def memory(pids):
    """Per process: name, threads, Rss, Pss, anonymous (kB)."""
    rows = []
    for pid in pids:
        try:
            values = {}
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[0].endswith(":"):
                        values[parts[0][:-1]] = int(parts[1])
            threads = len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            continue
        rows.append((name_of(pid), pid, threads, values.get("Rss", 0), values.get("Pss", 0),
                     values.get("Anonymous", 0)))
    return rows


# What an idle process's mappings are, by item (--items): the libraries by what loads them, the anonymous
# memory by what made it. Thread stacks are the 8 MiB mappings; glibc's per-thread heaps are reserved 64 MiB
# apart, each an accessible start followed by its inaccessible rest.
LIBRARY_ITEMS = [
    ("C and C++ runtime (libc, libstdc++, libm, libgcc_s, ld.so)",
     ("libc.so", "libstdc++.so", "libm.so", "libgcc_s.so", "ld-linux")),
    ("libcrypto", ("libcrypto.so",)),
    ("Boost.Regex and the ICU it loads", ("libboost_regex.so", "libicu")),
    ("libsystemd and what it loads", ("libsystemd.so", "libgcrypt.so", "libgpg-error.so", "liblz4.so",
                                      "libzstd.so", "liblzma.so", "libcap.so")),
]


def mapping_item(name, perm, size_kb, start, following):
    base = os.path.basename(name)
    if name.startswith("/memfd:tessaril-trust"):
        return "our libraries loaded from sealed copies"
    if name.startswith("/") and "/opt/common/" in name:
        return "runtime library" if base == "libtessaril-platform.so" else "program image"
    if name.startswith("/"):
        for item, prefixes in LIBRARY_ITEMS:
            if base.startswith(prefixes):
                return item
        return "other system files (libraries, programs)"
    if name == "[heap]":
        return "anonymous: main heap"
    if name == "[stack]" or (not name and 8000 <= size_kb <= 8200):
        return "anonymous: thread stacks"
    if not name and start % (64 << 20) == 0 and following is not None and following[1] == "---p" and following[0] == "":
        return "anonymous: per-thread heaps"
    return "anonymous: other"


def items(pids):
    """kB of Rss and Pss by item, summed over the processes."""
    totals = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps") as f:
                text = f.read().splitlines()
        except OSError:
            continue
        maps = []
        for line in text:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                low, high = (int(x, 16) for x in fields[0].split("-"))
                maps.append({"start": low, "size": (high - low) // 1024, "perm": fields[1],
                             "name": " ".join(fields[5:]), "Rss": 0, "Pss": 0})
            elif fields[0] in ("Rss:", "Pss:") and maps:
                maps[-1][fields[0][:-1]] = int(fields[1])
        for i, m in enumerate(maps):
            following = (maps[i + 1]["name"], maps[i + 1]["perm"]) if i + 1 < len(maps) else None
            item = mapping_item(m["name"], m["perm"], m["size"], m["start"], following)
            rss, pss = totals.get(item, (0, 0))
            totals[item] = (rss + m["Rss"], pss + m["Pss"])
    return totals


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def settle(roots, reaper, settle_seconds, ready, deadline_seconds=30):
    """Waits until the tree's CPU time has not grown by a millisecond for settle_seconds and ready(pids) holds."""
    end = time.monotonic() + deadline_seconds
    last = None
    since = time.monotonic()
    while time.monotonic() < end:
        reaper.reap()
        pids = tree(roots)
        cpu = tree_cpu_ms(pids, reaper)
        now = time.monotonic()
        if last is None or cpu - last > 1.0 or not ready(pids):
            last, since = cpu, now
        elif now - since >= settle_seconds:
            return pids
        time.sleep(0.25)
    return tree(roots)


def read_answer(process):
    line = process.stdout.readline().decode()
    process.wait()
    if not line.startswith("answered "):
        raise RuntimeError(f"no answer (exit code {process.returncode}, {line!r})")
    return int(line.split()[1])


def cpu_by_process(pids):
    result = []
    for pid in pids:
        try:
            result.append((name_of(pid), time.clock_gettime(((~pid) << 3) | 2) * 1000))
        except OSError:
            pass
    return result


def end_all(pids, reaper):
    """Ends every process left of a round (by its id) and reaps what was this program's."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    time.sleep(0.2)
    reaper.reap()
    reaper.ms = 0.0


class Round:
    """What one round measured."""

    def __init__(self, start, answered, cpu, load_before, at_answer, rows, memory_files_kb, by_item):
        self.wall_ms = (answered - start) / 1e6
        self.cpu_ms = cpu
        self.load = load_before
        self.at_answer = at_answer  # (name, CPU ms) of each process at the answer
        self.rows = rows
        self.memory_files_kb = memory_files_kb
        self.by_item = by_item


def measure(roots, start, asker, reaper, settle_seconds, ready, load_before):
    answered = read_answer(asker)
    pids = tree(roots)
    reaper.reap()
    cpu = tree_cpu_ms(pids, reaper)
    at_answer = cpu_by_process(pids)
    idle = settle(roots, reaper, settle_seconds, ready)
    return Round(start, answered, cpu, load_before, at_answer, memory(idle), memory_files(idle),
                 items(idle)), idle


def tessaril_round(binaries, settle_seconds, reaper):
    root = tempfile.mkdtemp(prefix="tessaril-start-")
    env = dict(os.environ, TESSARIL_ROOT=root, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={root}/run/no-system-bus")
    env.pop("TESSARIL_DEBUG_OUTPUT", None)
    install = f"{root}/opt/common/Ostrel/Tessaril"
    os.makedirs(install)
    for name in INSTALL_FILES:
        shutil.copy2(f"{binaries}/{name}", install)
    registry = f"{binaries}/tessaril-registry"

    def quiet(*argv):
        subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, timeout=60)

    quiet(registry, "set", r"HKLM\SOFTWARE\OSTREL\TESRIN", "Install Dir", "sz", install)
    quiet(registry, "--scrambled", "set", r"HKLM\SOFTWARE\Ostrel\Logging", "Logging Mechanism", "dword", "1")
    quiet(registry, "set", r"HKLM\Software\Ostrel\Tessaril\DelayBoot", "BootInitialDelay", "dword", "1000")
    quiet(f"{install}/tessaril-pending-ops")
    quiet(f"{install}/TessarilService", "/install")
    sessions = f"{root}/run/tessaril/sessions"
    os.makedirs(sessions, exist_ok=True)
    for folder in (f"{root}/run", f"{root}/run/tessaril", sessions):
        os.chmod(folder, 0o755)
    with open(f"{sessions}/{SESSION}", "w") as f:
        f.write(f"user={pwd.getpwuid(os.getuid()).pw_name}\nstate=active\n")
    os.chmod(f"{sessions}/{SESSION}", 0o644)

    load_before = load()
    supervisor = None
    idle = []
    try:
        with open(f"{root}/svcmon.log", "wb") as log:
            start = time.monotonic_ns()
            supervisor = subprocess.Popen([f"{install}/tessaril-svcmon", "--foreground", "TessarilService"],
                                          env=env, stdout=log, stderr=subprocess.STDOUT)
            asker = subprocess.Popen([f"{binaries}/tessaril_start_ask"], env=env, stdout=subprocess.PIPE)
        EXCLUDED.add(asker.pid)
        # Idle: the supervisor, the service and the session's host.
        result, idle = measure([supervisor.pid], start, asker, reaper, settle_seconds,
                               lambda current: len(current) >= 3, load_before)
        subprocess.run([f"{install}/TessarilService", "/stop"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        supervisor.wait(timeout=30)
        return result
    finally:
        end_all((tree([supervisor.pid]) if supervisor else []) + idle, reaper)
        subprocess.run([f"{install}/TessarilService", "/uninstall"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(root, ignore_errors=True)


def exec_argument(value):
    """One argument of a bus service file's Exec line, which the bus splits as a shell would: in single
    quotes, a single quote as '\\''; the file's own escapes then double every backslash (the clone's folder
    may hold a space)."""
    return ("'" + value.replace("'", "'\\''") + "'").replace("\\", "\\\\")


def dbus_round(binaries, settle_seconds, reaper):
    folder = tempfile.mkdtemp(prefix="tessaril-start-dbus-")
    os.makedirs(f"{folder}/services")
    with open(f"{folder}/bus.conf", "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={folder}/bus</listen>
  <servicedir>{folder}/services</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
    with open(f"{folder}/services/com.tessaril.StartBench.service", "w") as f:
        f.write(f"[D-BUS Service]\nName=com.tessaril.StartBench\n"
                f"Exec={exec_argument(f'{binaries}/tessaril_start_dbus_peer')} serve\n")
    load_before = load()
    daemon = None
    idle = []
    try:
        start = time.monotonic_ns()
        daemon = subprocess.Popen(["dbus-daemon", f"--config-file={folder}/bus.conf", "--nofork", "--nopidfile",
                                   "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = daemon.stdout.readline().decode().strip()
        asker = subprocess.Popen([f"{binaries}/tessaril_start_dbus_peer", "ask", address], stdout=subprocess.PIPE)
        EXCLUDED.add(asker.pid)
        # Idle: the daemon and the service it started.
        result, idle = measure([daemon.pid], start, asker, reaper, settle_seconds,
                               lambda current: len(current) >= 2, load_before)
        return result
    finally:
        end_all((tree([daemon.pid]) if daemon else []) + idle, reaper)
        if daemon:
            daemon.wait()
        shutil.rmtree(folder, ignore_errors=True)


def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def main():
    # Ended from outside, a round still ends the processes it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tree", default="release")
    parser.add_argument("--bin", help="the folder of the programs (default: build/TREE/bin)")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds without CPU before memory is read")
    parser.add_argument("--only", choices=["tessaril", "dbus"])
    parser.add_argument("--detail", action="store_true", help="print every process of every round")
    parser.add_argument("--items", action="store_true", help="print each round's idle memory by item")
    args = parser.parse_args()
    binaries = os.path.abspath(args.bin) if args.bin else f"{TOP}/build/{args.tree}/bin"
    reaper = Reaper()
    systems = [("Tessaril", tessaril_round), ("D-Bus", dbus_round)]
    if args.only:
        systems = [s for s in systems if s[0].lower().replace("-", "") == args.only]
    results = {name: [] for name, _ in systems}
    for round_number in range(args.rounds):
        for name, run in systems:
            r = run(binaries, args.settle, reaper)
            rss = sum(row[3] for row in r.rows) / 1024
            pss = sum(row[4] for row in r.rows) / 1024
            anon = sum(row[5] for row in r.rows) / 1024
            threads = sum(row[2] for row in r.rows)
            files = r.memory_files_kb / 1024
            results[name].append((r.wall_ms, r.cpu_ms, rss, pss, anon, threads, files))
            print(f"round {round_number + 1} {name:8} start {r.wall_ms:6.1f} ms wall, {r.cpu_ms:6.1f} ms CPU; idle "
                  f"{len(r.rows)} processes, {threads} threads, Rss {rss:5.1f} MB, Pss {pss:5.1f} MB, "
                  f"anonymous {anon:5.1f} MB, memory files {files:5.1f} MB; load {r.load:.2f}", flush=True)
            if args.detail:
                for process, cpu in r.at_answer:
                    print(f"    at the answer: {process:50} {cpu:7.1f} ms CPU")
                for row in r.rows:
                    print(f"    idle: {row[0]:56} pid {row[1]:7} threads {row[2]:3} Rss {row[3]:6} kB "
                          f"Pss {row[4]:6} kB anonymous {row[5]:6} kB")
            if args.items:
                for item, (rss, pss) in sorted(r.by_item.items(), key=lambda kv: -kv[1][0]):
                    print(f"    item: {item:60} Rss {rss / 1024:6.2f} MB Pss {pss / 1024:6.2f} MB")
    print()
    print("| system | start, wall ms | start, CPU ms | idle Rss MB | idle Pss MB | idle anonymous MB | threads | "
          "memory files MB |")
    print("|---|---|---|---|---|---|---|---|")
    for name, rounds in results.items():
        columns = list(zip(*rounds))
        print(f"| {name} | {spread(columns[0], '{:.0f}')} | {spread(columns[1], '{:.0f}')} | "
              f"{spread(columns[2], '{:.1f}')} | {spread(columns[3], '{:.1f}')} | {spread(columns[4], '{:.1f}')} | "
              f"{spread(columns[5], '{:.0f}')} | {spread(columns[6], '{:.1f}')} |")
    if len(results) == 2:
        t, d = (list(zip(*results[n])) for n in ("Tessaril", "D-Bus"))
        ratio = lambda i: spread([a / b for a, b in zip(t[i], d[i]) if b], "{:.2f}")
        print(f"\nTessaril against D-Bus, per round: start wall {ratio(0)}, start CPU {ratio(1)}, "
              f"Rss {ratio(2)}, Pss {ratio(3)}, anonymous {ratio(4)}")


if __name__ == "__main__":
    sys.exit(main())
