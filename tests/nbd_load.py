#!/usr/bin/python3
"""The nbdkit plugin under load, and under crashes of the server.

  nbd_load.py --mode load|crash --kind dynamic|differencing --plugin SO --tool QLVHD

Four clients, each on its own region of the disk, run a mix of reads and
writes of 512 bytes to 1 MiB (some at offsets and lengths that are not whole
sectors), zero requests, writes with FUA and flushes, on one connection each,
against a server of the plugin on a Unix socket. Every read is checked
against what the client last wrote there.

load: the clients run for the given time (or until each has made its share
of the operation limit), the server is stopped, and `qlvhd check` must find
the image clean and `qlvhd read` must give every byte the clients wrote.

crash: the server is killed with SIGKILL at ten random moments while the
clients run. After each kill `qlvhd check` must find no corruption (leaked
space is allowed: blocks appended after the last write-back of the BAT), and
every sector must hold what the last acknowledged flush (or FUA write) of its
client left there, or one of the values written to it since. The next round
goes on from what the image holds. A last round without a kill ends in a clean
stop, after which the image must be clean and exact.

The kind "differencing" serves the top of a chain of depth 2 (a dynamic base
and two differencing images over it, each holding writes of its own).
Figures are printed on the last line; the exit code is 0 only when every
check held.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

import nbd

SECTOR = 512
CLIENTS = 4
DISK = 64 << 20
REGION = DISK // CLIENTS
LARGEST = 1 << 20
CRASHES = 10
OPERATION_LIMIT = 200_000  # all clients together, per round
OPERATION_NAMES = {"read": "reads", "write": "writes", "fua": "FUA writes", "zero": "zero requests",
                   "flush": "flushes"}


def default_seconds(mode):
    """30 s of load on 8 cores or more, less on fewer (8 s on 2)."""
    cores = os.cpu_count() or 1
    if mode == "load":
        return 30.0 if cores >= 8 else max(8.0, 4.0 * cores)
    return 2.5 if cores >= 8 else 1.5  # the longest round before a kill


class Failure(Exception):
    pass


class Server:
    """nbdkit serving the image with the plugin on a Unix socket; ready once
    nbdkit wrote its pid file, which it does only when the socket listens (the
    socket's path is there from bind on, before it takes connections)."""

    def __init__(self, plugin, image, folder, program="nbdkit"):
        self.plugin, self.image, self.folder, self.program = plugin, image, folder, program
        self.socket = os.path.join(folder, "nbd.sock")
        self.log = os.path.join(folder, "nbdkit.log")
        self.process = None

    def start(self):
        pidfile = os.path.join(self.folder, "nbdkit.pid")
        for path in (pidfile, self.socket):
            if os.path.exists(path):
                os.unlink(path)
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [self.program, "--foreground", "--exit-with-parent", "-U", self.socket, "-P", pidfile,
                 self.plugin, "file=" + self.image], stdout=log, stderr=log)
        deadline = time.monotonic() + 60
        while not (os.path.exists(pidfile) and os.path.getsize(pidfile) > 0):
            if self.process.poll() is not None:
                raise Failure("nbdkit exited: " + self.log_text())
            if time.monotonic() > deadline:
                raise Failure("nbdkit did not get ready: " + self.log_text())
            time.sleep(0.01)

    def stop(self, sig):
        self.process.send_signal(sig)
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("nbdkit did not stop on signal %d" % sig)
        code = self.process.returncode
        self.process = None
        return code

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")[-4000:]


class Client:
    """One connection working on its own region, with a model of it.

    model: what the client last wrote (or found); durable: what its last
    acknowledged flush (or FUA write) left there; pending: for each sector
    written since, the hashes of the values it may hold after a crash.
    """

    def __init__(self, index, content, seed):
        self.index = index
        self.base = index * REGION
        self.model = bytearray(content)
        self.durable = bytearray(content)
        self.pending = {}
        self.rng = random.Random(seed)
        self.counts = {"read": 0, "write": 0, "fua": 0, "zero": 0, "flush": 0}
        self.bytes_written = 0
        self.error = None

    def pick_range(self):
        length = int(2 ** self.rng.uniform(9, 20))
        if self.rng.random() < 0.8:  # whole sectors
            length = max(SECTOR, length // SECTOR * SECTOR)
            offset = self.rng.randrange(0, (REGION - length) // SECTOR + 1) * SECTOR
        else:
            offset = self.rng.randrange(0, REGION - length + 1)
        return offset, length

    def note_write(self, offset, data):
        """Updates the model before the request goes out: a crash while it
        runs may leave each of its sectors old or new."""
        self.model[offset:offset + len(data)] = data
        for sector in range(offset // SECTOR, (offset + len(data) - 1) // SECTOR + 1):
            value = hash(bytes(self.model[sector * SECTOR:(sector + 1) * SECTOR]))
            self.pending.setdefault(sector, set()).add(value)

    def settle(self, sectors):
        for sector in sectors:
            at = sector * SECTOR
            self.durable[at:at + SECTOR] = self.model[at:at + SECTOR]
            self.pending.pop(sector, None)

    def step(self, handle):
        roll = self.rng.random()
        if roll < 0.08:
            handle.flush()
            self.settle(list(self.pending))
            self.counts["flush"] += 1
            return
        offset, length = self.pick_range()
        if roll < 0.45:
            got = handle.pread(length, self.base + offset)
            if got != self.model[offset:offset + length]:
                first = next(i for i in range(length) if got[i] != self.model[offset + i])
                raise Failure("client %d: byte %d of a read of %d at %d differs from what it wrote" %
                              (self.index, first, length, self.base + offset))
            self.counts["read"] += 1
            return
        if roll < 0.52:
            self.note_write(offset, bytes(length))
            handle.zero(length, self.base + offset)
            self.counts["zero"] += 1
        else:
            data = self.rng.randbytes(length)
            fua = roll > 0.93
            self.note_write(offset, data)
            handle.pwrite(data, self.base + offset, nbd.CMD_FLAG_FUA if fua else 0)
            self.counts["fua" if fua else "write"] += 1
            if fua:
                self.settle(range(offset // SECTOR, (offset + length - 1) // SECTOR + 1))
        self.bytes_written += length

    def run(self, socket, deadline, limit, expect_crash):
        handle = nbd.NBD()
        # The plugin advertises 512-byte sectors but completes partial ones
        # itself; libnbd would refuse to send such requests.
        handle.set_strict_mode(handle.get_strict_mode() & ~nbd.STRICT_ALIGN)
        try:
            handle.connect_unix(socket)
            for _ in range(limit):
                if time.monotonic() >= deadline:
                    break
                self.step(handle)
            handle.flush()
            self.settle(list(self.pending))
            self.counts["flush"] += 1
            handle.shutdown()
        except nbd.Error as error:
            if not expect_crash:
                self.error = "client %d: %s" % (self.index, error)
        except Failure as failure:
            self.error = str(failure)

    def operations(self):
        return sum(self.counts.values())

    def verify_after_crash(self, found):
        """Checks the region as the image holds it; returns how many sectors
        with unflushed writes held a new value."""
        newer = 0
        for sector in range(REGION // SECTOR):
            at = sector * SECTOR
            piece = found[at:at + SECTOR]
            if piece == self.durable[at:at + SECTOR]:
                continue
            if hash(bytes(piece)) in self.pending.get(sector, ()):
                newer += 1
                continue
            raise Failure("client %d: sector %d (disk offset %d) holds neither what the last flush left nor "
                          "anything written since" % (self.index, sector, self.base + at))
        self.model[:] = found
        self.durable[:] = found
        self.pending.clear()
        return newer


def tool(args, *argv, **kwargs):
    return subprocess.run([args.tool, *argv], capture_output=True, timeout=300, **kwargs)


def must(result, what):
    if result.returncode != 0:
        raise Failure("%s failed (exit %d): %s" % (what, result.returncode, result.stderr.decode(errors="replace")))
    return result.stdout


def check_image(args, image, allow_leaks):
    result = tool(args, "check", image)
    if result.returncode == 0 or (allow_leaks and result.returncode == 3):
        return result.returncode
    raise Failure("qlvhd check %s: exit %d\n%s%s" % (image, result.returncode, result.stdout.decode(errors="replace"),
                                                    result.stderr.decode(errors="replace")))


def read_disk(args, image):
    data = must(tool(args, "read", image, "0", str(DISK)), "qlvhd read")
    if len(data) != DISK:
        raise Failure("qlvhd read gave %d bytes instead of %d" % (len(data), DISK))
    return data


def write_disk(args, image, offset, data):
    must(tool(args, "write", image, str(offset), input=data), "qlvhd write")


def make_image(args, folder, rng):
    """The image to serve; for a chain, each layer gets writes of its own."""
    if args.kind == "dynamic":
        image = os.path.join(folder, "dynamic.vhd")
        must(tool(args, "create", image, str(DISK)), "qlvhd create")
        return image
    layers = [os.path.join(folder, name) for name in ("base.vhd", "middle.vhd", "top.vhd")]
    must(tool(args, "create", "--block-size", "512K", layers[0], str(DISK)), "qlvhd create")
    for parent, child in zip(layers, layers[1:]):
        for _ in range(12):
            length = rng.randrange(1, 256) * SECTOR
            write_disk(args, parent, rng.randrange(0, (DISK - length) // SECTOR) * SECTOR, rng.randbytes(length))
        must(tool(args, "create", "--parent", parent, child), "qlvhd create --parent")
    return layers[-1]


def run_round(args, server, clients, seconds, crash):
    """Runs the clients for up to `seconds`; with `crash`, the server is killed
    at a random moment within that time."""
    server.start()
    deadline = time.monotonic() + (seconds if not crash else seconds + 600)
    threads = [threading.Thread(target=c.run, args=(server.socket, deadline, OPERATION_LIMIT // CLIENTS, crash))
               for c in clients]
    for thread in threads:
        thread.start()
    if crash:
        time.sleep(random.uniform(0.2, seconds))
        server.stop(signal.SIGKILL)
    for thread in threads:
        thread.join()
    errors = [c.error for c in clients if c.error]
    if errors:
        raise Failure("; ".join(errors) + "\nnbdkit log:\n" + server.log_text())
    if not crash:
        code = server.stop(signal.SIGTERM)
        if code != 0:
            raise Failure("nbdkit exited with %d on SIGTERM: %s" % (code, server.log_text()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=("load", "crash"), required=True)
    parser.add_argument("--kind", choices=("dynamic", "differencing"), required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seconds", type=float, help="load time, or the longest round before a kill")
    parser.add_argument("--seed", type=int, default=random.SystemRandom().randrange(1 << 32))
    args = parser.parse_args()
    seconds = args.seconds or default_seconds(args.mode)
    random.seed(args.seed)
    rng = random.Random(args.seed)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qlvhd-nbd-load-") as folder:
        image = make_image(args, folder, rng)
        content = read_disk(args, image)
        clients = [Client(i, content[i * REGION:(i + 1) * REGION], rng.randrange(1 << 32)) for i in range(CLIENTS)]
        server = Server(args.plugin, image, folder)
        newer = pending = leaked = repaired = 0
        if args.mode == "crash":
            for _ in range(CRASHES):
                run_round(args, server, clients, seconds, crash=True)
                pending += sum(len(c.pending) for c in clients)
                # A kill between the two footer writes of a write-back leaves copies that differ in
                # their Time Stamp: the image opens, and repair is what puts them back in step.
                if tool(args, "check", image).returncode == 2:
                    fixed = tool(args, "repair", image)
                    if fixed.returncode not in (0, 3):
                        raise Failure("qlvhd repair %s: exit %d\n%s" % (image, fixed.returncode,
                                                                       fixed.stdout.decode(errors="replace")))
                    repaired += 1
                leaked += check_image(args, image, allow_leaks=True) == 3
                found = read_disk(args, image)
                newer += sum(c.verify_after_crash(found[c.base:c.base + REGION]) for c in clients)
        run_round(args, server, clients, seconds, crash=False)
        check_image(args, image, allow_leaks=False)
        found = read_disk(args, image)
        for c in clients:
            if found[c.base:c.base + REGION] != c.model:
                raise Failure("client %d: after the stop the image does not hold what the client wrote" % c.index)
        totals = {key: sum(c.counts[key] for c in clients) for key in clients[0].counts}
        summary = ("nbd %s %s: %d clients, %d operations (%s), %.1f MiB written, seed %d, %.0f s" %
                   (args.mode, args.kind, CLIENTS, sum(c.operations() for c in clients),
                    ", ".join("%d %s" % (totals[k], name) for k, name in OPERATION_NAMES.items()),
                    sum(c.bytes_written for c in clients) / (1 << 20), args.seed, time.monotonic() - started))
        if args.mode == "crash":
            summary += ("; %d kills, %d sectors with unflushed writes at the kills, %d of them held a new value, "
                        "%d kills left leaked space, %d needed repair" % (CRASHES, pending, newer, leaked, repaired))
        print(summary)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
