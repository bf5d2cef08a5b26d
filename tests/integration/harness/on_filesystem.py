#!/usr/bin/env python3
"""Runs a command with its temporary folder (TMPDIR) on a fresh file system of a given kind: a sparse
image on a loop device, mounted in a private mount namespace that only the command and its children see.
On btrfs the folder is a subvolume, as home folders are on several distributions.

Usage: on_filesystem.py KIND COMMAND [ARGUMENTS...]    (KIND: btrfs, xfs or ext4; needs root)

The image is deleted once mounted, and the mount is made with the loop device set to go with it: when
the command ends, processes it left in the namespace are killed and the file system is unmounted, and
should this script be killed first, the namespace's last process to end takes the mount and the loop
device with it. Exits with 77 (a skipped test) when not run as root, unless CI is set."""

import os
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
SIZE = 2 << 30  # sparse: only what the tests write takes room; xfs wants 300 MB at least
MKFS = {"btrfs": ["mkfs.btrfs", "-q"], "xfs": ["mkfs.xfs", "-q"], "ext4": ["mkfs.ext4", "-q", "-F"]}


def fail(text):
    print(f"on_filesystem: {text}", file=sys.stderr)
    sys.exit(1)


def run(*command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        fail(f"{' '.join(command)}: {done.stdout.strip()}")


def namespace():
    return os.readlink("/proc/self/ns/mnt")


def others_in(ns):
    """The processes in mount namespace `ns` but this one."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if int(pid) != os.getpid() and os.readlink(f"/proc/{pid}/ns/mnt") == ns:
                found.append(int(pid))
        except OSError:
            pass
    return found


def loop_device_of(mountpoint):
    with open("/proc/self/mountinfo") as f:
        for line in f:
            w = line.split()
            if w[4] == mountpoint:
                return w[w.index("-") + 2]
    return None


def inside(kind, command):
    """In the private namespace: make, mount and hand over the file system, then take it down again."""
    mountpoint = tempfile.mkdtemp(prefix=f"zuvo-{kind}-")
    try:
        return mounted(kind, mountpoint, command)
    finally:
        os.rmdir(mountpoint)


def mounted(kind, mountpoint, command):
    fd, image = tempfile.mkstemp(prefix=f"zuvo-{kind}-", suffix=".img")
    try:
        os.ftruncate(fd, SIZE)
        os.close(fd)
        run(*MKFS[kind], image)
        run("mount", "-o", "loop", image, mountpoint)
    finally:
        os.unlink(image)  # the loop device keeps it while mounted
    device = loop_device_of(mountpoint)
    try:
        folder = mountpoint
        if kind == "btrfs":
            folder = os.path.join(mountpoint, "home")
            run("btrfs", "subvolume", "create", folder)
        os.chmod(folder, 0o1777)
        print(f"on_filesystem: {kind} on {device} at {mountpoint}, TMPDIR={folder}", flush=True)
        child = subprocess.Popen(command, env=dict(os.environ, TMPDIR=folder))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, lambda number, _: child.send_signal(number))
        status = child.wait()
    finally:
        unmount(mountpoint, device)
    return status if status >= 0 else 128 - status


def unmount(mountpoint, device):
    # Whatever the command left running here holds the mount: it goes now (all of them are its own).
    # The kernel may close an ended process's last files a moment later, so a busy mount is tried again.
    ns = namespace()
    for attempt in range(100):
        for pid in others_in(ns):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        done = subprocess.run(["umount", mountpoint], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode == 0:
            break
        time.sleep(0.05)
    else:
        fail(f"umount {mountpoint}: {done.stdout.strip()}")
    if device:
        backing = f"/sys/block/{os.path.basename(device)}/loop/backing_file"
        for attempt in range(100):
            if not os.path.exists(backing):
                return
            time.sleep(0.02)
        fail(f"{device} is still attached after the unmount")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3:]))
    if len(sys.argv) < 3 or sys.argv[1] not in MKFS:
        fail(f"usage: on_filesystem.py {{{','.join(MKFS)}}} COMMAND [ARGUMENTS...]")
    if os.geteuid() != 0 and not os.environ.get("CI"):
        print("on_filesystem: needs root for its loop device and mount; skipped", file=sys.stderr)
        sys.exit(SKIPPED)
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                          "--inside", *sys.argv[1:]])


if __name__ == "__main__":
    main()
