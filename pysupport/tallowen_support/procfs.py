"""Processes as /proc shows them: the tree, CPU seconds, status fields, descriptors, affinity, and
a background sampler of a figure's peak."""

import os
import threading

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def _parents():
    """{pid: (ppid, state)} of every process that can be read."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = _stat_fields(entry)
            except OSError:
                continue
            found[int(entry)] = (int(fields[1]), fields[0])
    return found


def children_of(pid):
    """(pid, state) of every process whose parent is pid."""
    return [(child, state) for child, (ppid, state) in _parents().items() if ppid == pid]


def process_tree(root):
    """The process and all its descendants (nginx's workers, for instance)."""
    children = {}
    for child, (ppid, _) in _parents().items():
        children.setdefault(ppid, []).append(child)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def cpu_seconds(pids):
    """(utime, stime) of the processes, all their threads included; gone ones count nothing."""
    user = system = 0
    for pid in pids:
        try:
            fields = _stat_fields(pid)
        except OSError:
            continue
        user += int(fields[11])
        system += int(fields[12])
    return user / CLOCK_TICKS, system / CLOCK_TICKS


def status_field(pid, name, default=None):
    """A field of /proc/<pid>/status as an integer (KiB for the Vm* fields); without the field,
    default, or KeyError when none is given."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    if default is None:
        raise KeyError(name)
    return default


def rss_kib(pid):
    """VmRSS, 0 for a process that has none left (a zombie)."""
    return status_field(pid, "VmRSS", default=0)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def pin(pids, cpus):
    """Sets the CPU affinity of every thread of the processes; threads that went are skipped."""
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                os.sched_setaffinity(int(task), cpus)
            except OSError:
                pass


class PeakSampler:
    """Samples read() in the background while the block runs; keeps the highest value. Stops
    sampling once read() fails with OSError (the process went)."""

    def __init__(self, read, interval=0.02):
        self.read, self.interval, self.peak = read, interval, 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop_event.is_set():
            try:
                self.peak = max(self.peak, self.read())
            except OSError:
                return
            self.stop_event.wait(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join()
