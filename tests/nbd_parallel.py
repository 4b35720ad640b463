#!/usr/bin/python3
"""The nbdkit plugin with requests of several connections in flight at once.

  nbd_parallel.py --kind dynamic|fixed --plugin SO --tool QLVHD [--seconds S] [--nbdkit PROGRAM]

Four clients, each on its own connection with up to eight requests in flight,
share the disk byte by byte: in the first part every sector holds a
128-byte piece of each client (so requests of different connections patch
the same sectors), in the second the clients take turns by 4 KiB (they share
blocks and bitmap sectors), in the third by whole blocks. Each client reads,
writes, zeroes and flushes only its own pieces, never two overlapping
requests at once, and checks every read against what it wrote. The image
starts with data in some blocks and is served read-only-until-changed, so the
first writes of all connections race the plugin's reopen for writing while
reads are in flight. After a clean stop `qlvhd check` must find the image
clean and `qlvhd read` must give every client's bytes.

Then the export's multi-conn promise, once per client: a write into a new
block (which the plugin keeps in its cache window) answered on one
connection, a flush on another, and the server killed with SIGKILL; the
image must hold the write (leaked space allowed).

PROGRAM runs in place of nbdkit (tests put a wrapper there that makes the
server's start hard); a client that cannot connect fails the run at once.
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

from nbd_load import Failure, Server

SECTOR = 512
CLIENTS = 4
DEPTH = 8
BLOCK = 2 << 20
LOAD_END = 16 << 20  # the load stays below; each later round writes into a block of its own behind it
DISK = LOAD_END + CLIENTS * BLOCK
PIECE = SECTOR // CLIENTS  # first part: each client's bytes of every sector
TURN = 4096                # second part: 4 KiB turns
PARTS = (8 << 10, 8 << 20)  # ends of the first and second part; the third runs to the end


def owner(offset):
    if offset < PARTS[0]:
        return offset % SECTOR // PIECE
    if offset < PARTS[1]:
        return offset // TURN % CLIENTS
    return offset // BLOCK % CLIENTS


def ranges():
    """The disk as (start, end) ranges of one owner each."""
    for sector in range(PARTS[0] // SECTOR):
        for piece in range(CLIENTS):
            yield sector * SECTOR + piece * PIECE, sector * SECTOR + (piece + 1) * PIECE
    for turn in range(PARTS[0] // TURN, PARTS[1] // TURN):
        yield turn * TURN, (turn + 1) * TURN
    for block in range(PARTS[1] // BLOCK, DISK // BLOCK):
        yield block * BLOCK, (block + 1) * BLOCK


def pick(rng, index):
    """A random byte range that this client owns, whole and contiguous."""
    part = rng.choice((0, 1, 2))
    if part == 0:
        sector = rng.randrange(PARTS[0] // SECTOR)
        start = sector * SECTOR + index * PIECE
        first = rng.randrange(PIECE)
        return start + first, rng.randrange(1, PIECE - first + 1)
    if part == 1:
        turn = PARTS[0] // TURN + rng.randrange((PARTS[1] - PARTS[0]) // TURN // CLIENTS) * CLIENTS
        turn += (index - turn % CLIENTS) % CLIENTS
        if rng.random() < 0.7:  # whole sectors
            first = rng.randrange(TURN // SECTOR) * SECTOR
            return turn * TURN + first, rng.randrange(1, (TURN - first) // SECTOR + 1) * SECTOR
        first = rng.randrange(TURN)
        return turn * TURN + first, rng.randrange(1, TURN - first + 1)
    blocks = [b for b in range(PARTS[1] // BLOCK, LOAD_END // BLOCK) if b % CLIENTS == index]
    block = rng.choice(blocks)
    length = rng.randrange(1, 65) * SECTOR
    first = rng.randrange((BLOCK - length) // SECTOR + 1) * SECTOR
    return block * BLOCK + first, length


class Client:
    def __init__(self, index, disk, seed, start):
        self.index = index
        self.model = bytearray(disk)  # only this client's bytes are kept up to date
        self.rng = random.Random(seed)
        self.start = start
        self.counts = {"read": 0, "write": 0, "zero": 0, "flush": 0}
        self.error = None

    def batch(self, handle):
        """Up to DEPTH requests on ranges that do not overlap, then their checks."""
        taken, reads, cookies = [], [], []
        for _ in range(DEPTH):
            offset, length = pick(self.rng, self.index)
            if any(offset < end and start < offset + length for start, end in taken):
                continue
            taken.append((offset, offset + length))
            roll = self.rng.random()
            if roll < 0.05:
                cookies.append(handle.aio_flush())
                self.counts["flush"] += 1
            elif roll < 0.45:
                buffer = nbd.Buffer(length)
                cookies.append(handle.aio_pread(buffer, offset))
                reads.append((offset, length, buffer))
                self.counts["read"] += 1
            elif roll < 0.52:
                self.model[offset:offset + length] = bytes(length)
                cookies.append(handle.aio_zero(length, offset))
                self.counts["zero"] += 1
            else:
                data = self.rng.randbytes(length)
                self.model[offset:offset + length] = data
                cookies.append(handle.aio_pwrite(nbd.Buffer.from_bytearray(bytearray(data)), offset))
                self.counts["write"] += 1
        for cookie in cookies:
            while not handle.aio_command_completed(cookie):
                handle.poll(-1)
        for offset, length, buffer in reads:
            if buffer.to_bytearray() != self.model[offset:offset + length]:
                raise Failure("client %d: a read of %d bytes at %d differs from what it wrote" %
                              (self.index, length, offset))

    def run(self, socket, deadline):
        handle = nbd.NBD()
        # The plugin completes partial sectors itself; libnbd would refuse such requests.
        handle.set_strict_mode(handle.get_strict_mode() & ~nbd.STRICT_ALIGN)
        try:
            handle.connect_unix(socket)
            self.start.wait()
            while time.monotonic() < deadline:
                self.batch(handle)
            handle.flush()
            handle.shutdown()
        except nbd.Error as error:
            self.error = "client %d: %s" % (self.index, error)
        except Failure as failure:
            self.error = str(failure)
        except threading.BrokenBarrierError:
            self.error = "client %d: did not start, as another client failed" % self.index
        finally:
            # Changes nothing once every client is past the start; before it, the
            # others would wait for this one forever.
            self.start.abort()


def tool(args, *argv, allowed=(0,), **kwargs):
    result = subprocess.run([args.tool, *argv], capture_output=True, timeout=300, **kwargs)
    if result.returncode not in allowed:
        raise Failure("qlvhd %s failed (exit %d): %s%s" % (" ".join(argv), result.returncode,
                                                        result.stdout.decode(errors="replace"),
                                                        result.stderr.decode(errors="replace")))
    return result.stdout


def flush_elsewhere(args, server, client, rng):
    """A write on one connection, a flush on another, then SIGKILL."""
    server.start()
    try:
        writer, flusher = nbd.NBD(), nbd.NBD()
        writer.connect_unix(server.socket)
        flusher.connect_unix(server.socket)
        if not writer.can_multi_conn():
            raise Failure("the export does not advertise multi-conn")
        length = rng.randrange(1, 129) * SECTOR
        offset = LOAD_END + client.index * BLOCK + rng.randrange((BLOCK - length) // SECTOR + 1) * SECTOR
        data = rng.randbytes(length)
        writer.set_strict_mode(writer.get_strict_mode() & ~nbd.STRICT_ALIGN)
        writer.pwrite(data, offset)
        client.model[offset:offset + length] = data
        flusher.flush()
    finally:
        server.stop(signal.SIGKILL)
    tool(args, "check", server.image, allowed=(0, 3))


def expected_disk(clients):
    disk = bytearray(DISK)
    for start, end in ranges():
        disk[start:end] = clients[owner(start)].model[start:end]
    return disk


def compare(found, expected, seed, when):
    if found != expected:
        first = next(i for i in range(DISK) if found[i] != expected[i])
        raise Failure("%s: byte %d of client %d does not hold what the client wrote (seed %d)" %
                      (when, first, owner(first), seed))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kind", choices=("dynamic", "fixed"), required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--seed", type=int, default=random.SystemRandom().randrange(1 << 32))
    parser.add_argument("--nbdkit", default="nbdkit", help="the server program")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory(prefix="qlvhd-nbd-parallel-") as folder:
        image = os.path.join(folder, "disk.vhd")
        tool(args, "create", "--type", args.kind, image, str(DISK))
        for block in range(0, DISK // BLOCK, 3):  # data where some requests find it at once
            tool(args, "write", image, str(block * BLOCK), input=rng.randbytes(BLOCK // 2))
        disk = tool(args, "read", image, "0", str(DISK))
        server = Server(args.plugin, image, folder, args.nbdkit)
        server.start()
        try:
            start = threading.Barrier(CLIENTS)
            clients = [Client(i, disk, rng.randrange(1 << 32), start) for i in range(CLIENTS)]
            deadline = time.monotonic() + args.seconds
            threads = [threading.Thread(target=c.run, args=(server.socket, deadline)) for c in clients]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            code = server.stop(signal.SIGTERM)
        log_text = server.log_text()
        errors = [c.error for c in clients if c.error]
        if errors:
            raise Failure("; ".join(errors) + "\nnbdkit log:\n" + log_text)
        if code != 0:
            raise Failure("nbdkit exited with %d: %s" % (code, log_text))
        tool(args, "check", image)
        compare(tool(args, "read", image, "0", str(DISK)), expected_disk(clients), args.seed, "after the stop")
        for client in clients:
            flush_elsewhere(args, server, client, rng)
        compare(tool(args, "read", image, "0", str(DISK)), expected_disk(clients), args.seed,
                "after a flush on another connection and SIGKILL")
        totals = {key: sum(c.counts[key] for c in clients) for key in clients[0].counts}
        print("nbd parallel %s: %d clients at depth %d, %s, seed %d" %
              (args.kind, CLIENTS, DEPTH, ", ".join("%d %ss" % (n, k) for k, n in totals.items()), args.seed))


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
