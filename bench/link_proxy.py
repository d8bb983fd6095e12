#!/usr/bin/env python3
"""A line with latency and bandwidth, on loopback: a TCP forwarding proxy.

    link_proxy.py LISTEN_PORT TARGET_PORT RTT_MS MBIT_PER_S

Every byte crossing it, in either direction, is delayed by half the round-trip time and
passes a link of the given bandwidth shared by all connections (one link each way): a piece
read at time t leaves when the link is free and has carried it (its size / bandwidth), and
arrives half a round trip later. Reading from a side stops while more than a round trip's
worth of bytes (at least 256 KiB) of its connection is on the way, so the sender feels the
line's pace through TCP, as it would on a real one. Runs until killed.
"""
import asyncio
import sys
import time


class Link:
    """One direction of the line: when it is free again, shared by every connection."""

    def __init__(self, bytes_per_second, delay):
        self.rate = bytes_per_second
        self.delay = delay
        self.free_at = 0.0

    def arrival(self, size):
        now = time.monotonic()
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at + self.delay


async def carry(reader, writer, link, window):
    queue = asyncio.Queue()
    on_the_way = 0
    room = asyncio.Event()
    room.set()

    async def deliver():
        nonlocal on_the_way
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
            on_the_way -= len(data)
            if on_the_way <= window:
                room.set()
        writer.close()

    delivering = asyncio.ensure_future(deliver())
    try:
        while True:
            await room.wait()
            data = await reader.read(65536)
            if not data:
                break
            on_the_way += len(data)
            if on_the_way > window:
                room.clear()
            queue.put_nowait((link.arrival(len(data)), data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((0.0, None))
    try:
        await delivering
    except (ConnectionError, OSError):
        pass


async def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    rtt = float(sys.argv[3]) / 1000.0
    rate = float(sys.argv[4]) * 1e6 / 8
    up = Link(rate, rtt / 2)
    down = Link(rate, rtt / 2)
    window = max(256 * 1024, int(rate * rtt))

    async def accept(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(carry(client_reader, server_writer, up, window),
                             carry(server_reader, client_writer, down, window))

    server = await asyncio.start_server(accept, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
