"""HTTP answers as bytes on the wire: the kit's one reader of them, for a
byte string received whole, an asyncio stream and a socket alike. It needs
nothing else of the kit."""

from __future__ import annotations

import socket
from collections.abc import Container

HEAD_END = b"\r\n\r\n"


def parse_head(head: bytes) -> tuple[int, dict[str, str]]:
    """The status and the headers (lower-case names, repeated ones joined
    with ", ") of an answer's head, with or without its empty line."""
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers: dict[str, str] = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            name, value = name.strip().lower(), value.strip()
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
    return status, headers


def body_length(status: int, headers: dict[str, str], head: bool = False) -> int:
    """How many bytes of body follow the head: none for an answer to HEAD
    or an interim one."""
    if head or status < 200:
        return 0
    return int(headers.get("content-length", "0"))


def parse_responses(data: bytes, head: bool | Container[int] = False
                    ) -> list[tuple[int, dict[str, str], bytes]]:
    """Splits a byte stream into (status, headers, body) answers. head is True
    when every answer is to a HEAD request, or the set of the positions of
    those that are."""
    answers = []
    while data:
        head_end = data.index(HEAD_END)
        status, headers = parse_head(data[:head_end])
        data = data[head_end + len(HEAD_END):]
        is_head = head is True or (head and len(answers) in head)
        length = body_length(status, headers, bool(is_head))
        answers.append((status, headers, data[:length]))
        data = data[length:]
    return answers


def read_answer(conn: socket.socket, pending: bytes = b""
                ) -> tuple[int, dict[str, str], bytes, bytes]:
    """The next whole answer on a blocking socket, to a request other than
    HEAD: its status, headers and body, and the bytes read past it, which
    the next call takes as pending. Raises ConnectionError when the socket
    closes before the answer is whole."""
    data = pending

    def read_more() -> bytes:
        more = conn.recv(65536)
        if not more:
            raise ConnectionError("the connection closed before the answer was whole")
        return more

    while HEAD_END not in data:
        data += read_more()
    head_end = data.index(HEAD_END)
    status, headers = parse_head(data[:head_end])
    start = head_end + len(HEAD_END)
    end = start + body_length(status, headers)
    while len(data) < end:
        data += read_more()
    return status, headers, data[start:end], data[end:]


def dechunk(data: bytes) -> bytes:
    """The body of a chunked answer, from its chunks as they came (chunk
    extensions and trailer fields dropped); raises ValueError when the
    chunks end before their last one."""
    body = b""
    while True:
        line_end = data.index(b"\r\n")
        size = int(data[:line_end].split(b";", 1)[0], 16)
        data = data[line_end + 2:]
        if size == 0:
            return body
        if len(data) < size + 2:
            raise ValueError("a chunked body that ends within a chunk")
        body += data[:size]
        data = data[size + 2:]
