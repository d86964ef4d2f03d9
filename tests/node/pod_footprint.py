#!/usr/bin/env python3
"""Records the peak memory and the CPU time of every pod of a node.

    pod_footprint.py CGROUP OUT.json PARENT_PID

CGROUP is the node's cgroup root (kubelet's cgroupRoot, cgroup v1, as the
node's mount namespace shows it). Until SIGTERM or SIGINT, or until its
parent PARENT_PID ends (a test killed on its timeout), it reads, every 20 ms,
each pod cgroup under CGROUP/kubepods: memory.max_usage_in_bytes (the
kernel's own peak, page cache included), the largest total_rss of
memory.stat seen, and cpuacct.usage (all CPU time of the pod's processes, in
ns). A pod cgroup goes soon after its pod
ends, so the values kept are the last ones read. Then it writes
{pod uid: {"max_usage_bytes", "max_rss_bytes", "cpu_ns", "limit_bytes"}} to
OUT.json (limit_bytes: the pod cgroup's memory limit, which shows that the
cgroup read is the limited pod's).
"""
import ctypes
import json
import os
import signal
import sys
import time

root, out, parent = sys.argv[1], sys.argv[2], int(sys.argv[3])
memory = f"/sys/fs/cgroup/memory/{root}/kubepods"
cpuacct = f"/sys/fs/cgroup/cpuacct/{root}/kubepods"
pods = {}
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
# The parent's end sends SIGTERM (PR_SET_PDEATHSIG); a parent that ended
# before that took effect (or a start through a wrapper that did not exec)
# shows as a parent id other than PARENT_PID.
ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGTERM), 0, 0, 0)


def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def total_rss(path):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("total_rss "):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def pod_dirs():
    # Guaranteed pods sit right under kubepods, the others under their QoS class.
    for parent in ("", "burstable", "besteffort"):
        try:
            for entry in os.scandir(os.path.join(memory, parent)):
                if entry.name.startswith("pod") and entry.is_dir():
                    yield os.path.join(parent, entry.name)
        except OSError:
            pass


while running and os.getppid() == parent:
    for rel in pod_dirs():
        uid = os.path.basename(rel)[3:]
        p = pods.setdefault(uid, {"max_usage_bytes": 0, "max_rss_bytes": 0, "cpu_ns": 0, "limit_bytes": None})
        if p["limit_bytes"] is None:
            p["limit_bytes"] = read_int(os.path.join(memory, rel, "memory.limit_in_bytes"))
        v = read_int(os.path.join(memory, rel, "memory.max_usage_in_bytes"))
        if v is not None:
            p["max_usage_bytes"] = max(p["max_usage_bytes"], v)
        v = total_rss(os.path.join(memory, rel, "memory.stat"))
        if v is not None:
            p["max_rss_bytes"] = max(p["max_rss_bytes"], v)
        v = read_int(os.path.join(cpuacct, rel, "cpuacct.usage"))
        if v is not None:
            p["cpu_ns"] = max(p["cpu_ns"], v)
    time.sleep(0.02)

with open(out, "w") as f:
    json.dump(pods, f)
