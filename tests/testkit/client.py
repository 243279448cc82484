"""A small HTTP/1.1 client on asyncio streams, run on a thread that has
joined the test bed's network namespace: every socket it makes is made
there, so the load goes only to the bed's loopback addresses.
"""

from __future__ import annotations

import asyncio
import contextlib
import socket
import statistics
import struct
import time
from collections.abc import Awaitable, Callable
from typing import Any, TypeVar

from testkit import common, testbed, wire

HOST = "127.0.0.1"
HOST6 = "::1"
PORT = common.PORT
HEALTH_KEEP_ALIVE = b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
HEALTH_CLOSE = b"GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
HEALTHZ_KEEP_ALIVE = b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"
HEALTHZ_CLOSE = b"GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"

T = TypeVar("T")


def in_netns(tb: testbed.Testbed, function: Callable[..., T], *args: Any) -> T:
    """Runs function(*args) on a thread that has joined the bed's network
    namespace, so every socket it makes is made there; returns its result."""
    return tb.in_netns(function, *args)


def run_async(tb: testbed.Testbed, coroutine_function: Callable[..., Awaitable[T]],
              *args: Any) -> T:
    """Runs an asyncio coroutine inside the bed's network namespace."""
    return in_netns(tb, lambda: asyncio.run(coroutine_function(*args)))



async def read_response(reader: asyncio.StreamReader, head: bool = False
                        ) -> tuple[int, dict[str, str], bytes]:
    """The next answer on the stream; head when it answers a HEAD request."""
    status, headers = wire.parse_head(await reader.readuntil(wire.HEAD_END))
    body = await reader.readexactly(wire.body_length(status, headers, head))
    return status, headers, body


async def connect(source: str | None = None, segment_size: int | None = None,
                  receive_buffer: int | None = None
                  ) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """A connection to the daemon, from the address source if given (any
    127.0.0.0/8 address is the bed's own; from an IPv6 address, one the bed
    was given, to HOST6). segment_size caps the TCP segments the daemon
    sends it and receive_buffer sets its socket's receive buffer, before the
    connection is made: a client that then stops reading has the daemon's
    writes stop after that many fewer bytes."""
    host = HOST6 if source is not None and ":" in source else HOST
    local = None if source is None else (source, 0)
    if segment_size is None and receive_buffer is None:
        return await asyncio.open_connection(host, PORT, local_addr=local)
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setblocking(False)
        if segment_size is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, segment_size)
        if receive_buffer is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if local is not None:
            sock.bind(local)
        await asyncio.get_running_loop().sock_connect(sock, (host, PORT))
    except BaseException:
        sock.close()
        raise
    return await asyncio.open_connection(sock=sock)


def reset_on_close(writer: asyncio.StreamWriter) -> None:
    """Makes close() send a reset instead of an orderly end of stream."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


async def close(writer: asyncio.StreamWriter) -> None:
    writer.close()
    with contextlib.suppress(OSError):
        await writer.wait_closed()


async def fresh_request(raw: bytes = HEALTH_CLOSE, timeout: float = 30.0,
                        source: str | None = None) -> tuple[int, bytes, float]:
    """One request on a new connection (from source, if given); returns
    (status, body, seconds)."""
    began = time.monotonic()
    reader, writer = await asyncio.wait_for(connect(source), timeout)
    try:
        writer.write(raw)
        await writer.drain()
        status, _, body = await asyncio.wait_for(read_response(reader), timeout)
        return status, body, time.monotonic() - began
    finally:
        await close(writer)


def fresh_get(tb: testbed.Testbed, raw: bytes = HEALTH_CLOSE,
              timeout: float = 30.0) -> tuple[int, bytes, float]:
    return run_async(tb, fresh_request, raw, timeout)


async def latencies(count: int, raw: bytes = HEALTH_CLOSE, timeout: float = 30.0,
                    source: str | None = None) -> tuple[list[float], set[bytes]]:
    """Seconds each of count sequential fresh requests (from source, if
    given) took, with the bodies seen."""
    seconds = []
    bodies = set()
    for _ in range(count):
        _, body, took = await fresh_request(raw, timeout, source)
        seconds.append(took)
        bodies.add(body)
    return seconds, bodies


def summary(seconds: list[float]) -> dict[str, float]:
    ordered = sorted(seconds)
    return {
        "n": len(ordered),
        "median_ms": round(statistics.median(ordered) * 1000, 3),
        "p90_ms": round(ordered[int(0.9 * (len(ordered) - 1))] * 1000, 3),
        "max_ms": round(ordered[-1] * 1000, 3),
    }
