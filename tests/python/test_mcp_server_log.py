"""The HTTP server's log for its operator: one line per event, whatever the client sent."""

from __future__ import annotations

import io
import json
import re
import socket
from urllib.parse import urlsplit

import pytest
from mcp_harness import http_server
from orvelin_agent.mcp.server_log import ServerLog

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z orvelin MCP server: refused (?P<fields>.*)$")


@pytest.mark.parametrize(
    "host",
    [
        "example.org",
        "evil\nforged line",
        'evil" status=200 x="',
        "evil\r\x1b[2J",
        "h\u00f4te \u2028 next",
        "",
    ],
    ids=["plain", "newline", "quotes", "control", "unicode", "empty"],
)
@pytest.mark.parametrize("log_format", ["text", "json"])
def test_values_a_client_chose_cannot_forge_a_line_or_a_field(host, log_format):
    stream = io.StringIO()
    ServerLog(log_format, stream).write("refused", client="127.0.0.1:5000", status=421, host=host)
    (line,) = stream.getvalue().splitlines()
    assert line.isascii() and line.isprintable()
    if log_format == "json":
        record = json.loads(line)
        assert (record["event"], record["client"], record["status"], record["host"]) == (
            "refused",
            "127.0.0.1:5000",
            421,
            host,
        )
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", record["time"])
        return
    fields = LINE.match(line)
    assert fields is not None, line
    head, _, shown = fields["fields"].partition(" host=")
    assert head == "client=127.0.0.1:5000 status=421"
    assert (json.loads(shown) if shown.startswith('"') else shown) == host


def test_a_refused_token_is_logged_once_a_minute_per_client_address():
    stream = io.StringIO()
    log = ServerLog("text", stream)
    for port in range(5000, 5010):
        log.unauthorized(f"127.0.0.1:{port}", "wrong bearer token")
    log.unauthorized("127.0.0.2:5000", "no bearer token")
    lines = stream.getvalue().splitlines()
    assert [line.split(": ", 1)[1] for line in lines] == [
        'refused client=127.0.0.1:5000 status=401 reason="wrong bearer token"',
        'refused client=127.0.0.2:5000 status=401 reason="no bearer token"',
    ]


def test_the_server_logs_a_refused_host_escaped(tmp_path):
    forged = 'evil" status=200 reason="fine'
    with http_server(["--store", f"sqlite:///{tmp_path}/memory.db"]) as server:
        parts = urlsplit(server.url)
        with socket.create_connection((parts.hostname, parts.port), timeout=10) as sock:
            sock.sendall(
                f"POST /mcp HTTP/1.1\r\nHost: {forged}\r\nContent-Type: application/json\r\n"
                "Accept: application/json, text/event-stream\r\nContent-Length: 2\r\n\r\n{}".encode()
            )
            assert sock.recv(65536).startswith(b"HTTP/1.1 421")
    (line,) = [line for line in server.lines if " refused " in line]
    fields = LINE.match(line.rstrip("\n"))
    assert fields is not None, line
    assert fields["fields"].endswith(f" host={json.dumps(forged)}")
    assert ' reason="host not allowed" ' in fields["fields"]
