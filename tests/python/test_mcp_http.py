"""The streamable HTTP transport: the bearer token, many clients on one memory, and the
addresses it listens on."""

from __future__ import annotations

import ipaddress
import json
import os
import ssl
import subprocess
from datetime import UTC, datetime, timedelta
from pathlib import Path

import anyio
import httpx2
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from mcp.shared.exceptions import MCPError
from mcp_harness import (
    DEADLINE,
    HEADERS,
    INITIALIZE,
    HttpServer,
    call,
    command,
    event,
    http_server,
    http_session,
    leaf_error,
    run,
    server_env,
)
from orvelin_agent import open_memory

TOKEN = "correct horse battery staple"


@pytest.mark.parametrize("how", ["environment", "token file"])
def test_a_token_is_required_on_loopback_too(tmp_path, how):
    args = ["--store", f"sqlite:///{tmp_path}/memory.db"]
    if how == "token file":
        (tmp_path / "token").write_text(TOKEN + "\n")
        env = server_env()
        args += ["--token-file", str(tmp_path / "token")]
    else:
        env = server_env(ORVELIN_MCP_TOKEN=TOKEN)

    async def knock(url: str, token: str | None) -> tuple[str, list[int]]:
        statuses: list[int] = []
        try:
            async with http_session(url, token=token, statuses=statuses):
                pass
        except Exception as err:
            error = leaf_error(err)
            assert isinstance(error, MCPError)
            return error.message, statuses
        raise AssertionError("let in")

    async def clients(url: str) -> None:
        assert await knock(url, None) == (
            "unauthorized: send the header Authorization: Bearer <token> with the server's token",
            [401],
        )
        assert await knock(url, "wrong") == ("unauthorized: wrong bearer token", [401])
        assert await knock(url, TOKEN[:-1]) == ("unauthorized: wrong bearer token", [401])
        statuses: list[int] = []
        async with http_session(url, token=TOKEN, statuses=statuses) as s:
            await call(s, "add_event", event("in", 0, 1))
        assert statuses and all(status < 300 for status in statuses)

        # Every path and method needs it, and a refusal says how to authenticate.
        async with httpx2.AsyncClient() as http:
            for method, path in [("GET", "/mcp"), ("DELETE", "/mcp"), ("GET", "/"), ("GET", "/.well-known/x")]:
                response = await http.request(method, url.removesuffix("/mcp") + path)
                assert response.status_code == 401
                assert response.headers["www-authenticate"] == 'Bearer realm="orvelin"'
            response = await http.post(url, json=INITIALIZE, headers={**HEADERS, "Authorization": "Basic " + TOKEN})
            assert response.status_code == 401
            response = await http.post(url, json=INITIALIZE, headers={**HEADERS, "Authorization": "bearer " + TOKEN})
            assert response.status_code == 200  # the scheme is case-insensitive

    with http_server(args, env) as server:
        run(clients, server.url)
    with open_memory(f"sqlite:///{tmp_path}/memory.db") as memory:  # closed by SIGTERM, then free
        assert [e.id for e in memory.core.get_all_events()] == ["in"]


def test_many_clients_share_one_memory(tmp_path):
    clients = 4
    per_client = 25

    async def client(url: str, number: int) -> None:
        async with http_session(url) as s:
            for i in range(per_client):
                await call(s, "add_event", event(f"c{number}.{i}", 0, 1))

    async def all_clients(url: str) -> None:
        async with anyio.create_task_group() as group:
            for number in range(clients):
                group.start_soon(client, url, number)
        async with http_session(url) as s:
            ids = {e["id"] for e in await call(s, "get_all_events")}
        assert ids == {f"c{n}.{i}" for n in range(clients) for i in range(per_client)}

    with http_server(["--store", f"sqlite:///{tmp_path}/memory.db"]) as server:
        run(all_clients, server.url)
    with open_memory(f"sqlite:///{tmp_path}/memory.db") as memory:
        assert len(memory.core.get_all_events()) == clients * per_client


def test_any_address_with_a_token(tmp_path):
    """Listening on every interface, reached here through loopback under another host name."""

    async def reach(url: str) -> None:
        async with http_session(url, token=TOKEN) as s:
            await call(s, "now")
        async with httpx2.AsyncClient() as http:
            response = await http.post(url, json=INITIALIZE, headers=HEADERS)
            assert response.status_code == 401

    server = HttpServer(
        ["--store", f"sqlite:///{tmp_path}/memory.db"], server_env(ORVELIN_MCP_TOKEN=TOKEN), host="0.0.0.0"
    )
    try:
        assert server.url.startswith("http://0.0.0.0:")
        run(reach, server.url.replace("0.0.0.0", "127.0.0.1"))
    finally:
        assert server.stop() == 0
    # Plain HTTP beyond loopback carries the token in clear, and the server says so.
    assert any("the bearer token crosses the network in clear" in line for line in server.lines)


def _certificate(folder: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "orvelin test")])
    now = datetime.now(UTC)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - timedelta(minutes=5))
        .not_valid_after(now + timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_path, key_path = folder / "cert.pem", folder / "key.pem"
    cert_path.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return cert_path, key_path


def test_https_with_a_certificate(tmp_path):
    cert, key = _certificate(tmp_path)
    trusted = ssl.create_default_context(cafile=str(cert))

    async def reach(url: str) -> None:
        async with http_session(url, token=TOKEN, verify=trusted) as s:
            await call(s, "add_event", event("secure", 0, 1))
        async with httpx2.AsyncClient(verify=trusted) as http:  # the token is still required
            assert (await http.post(url, json=INITIALIZE, headers=HEADERS)).status_code == 401

    args = ["--store", f"sqlite:///{tmp_path}/memory.db", "--tls-cert", str(cert), "--tls-key", str(key)]
    server = HttpServer(args, server_env(ORVELIN_MCP_TOKEN=TOKEN), host="0.0.0.0")
    try:
        assert server.url.startswith("https://0.0.0.0:")
        run(reach, server.url.replace("0.0.0.0", "127.0.0.1"))
    finally:
        assert server.stop() == 0
    assert not any("in clear" in line for line in server.lines)


@pytest.mark.parametrize(
    ("files", "message"),
    [
        (("cert",), "HTTPS needs both a certificate and its key: --tls-cert and ORVELIN_MCP_TLS_KEY"),
        (("cert", "cert"), "cannot use the certificate"),
        (("cert", "absent"), "cannot use the certificate"),
    ],
)
def test_https_needs_a_certificate_and_its_key(tmp_path, files, message):
    cert, key = _certificate(tmp_path)
    paths = {"cert": str(cert), "key": str(key), "absent": str(tmp_path / "absent.pem")}
    args = ["--http", "0", "--tls-cert", paths[files[0]]]
    if len(files) > 1:
        args += ["--tls-key", paths[files[1]]]
    started = subprocess.run(
        command("--store", f"sqlite:///{tmp_path}/memory.db", *args),
        env=server_env(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=DEADLINE,
    )
    assert started.returncode == 2
    assert started.stderr.startswith("orvelin MCP server: ") and message in started.stderr


def test_any_address_without_a_token_does_not_start(tmp_path):
    started = subprocess.run(
        command("--store", f"sqlite:///{tmp_path}/memory.db", "--http", "0.0.0.0:0"),
        env=server_env(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=DEADLINE,
    )
    assert started.returncode == 2
    assert started.stderr.startswith("orvelin MCP server: refusing to serve http://0.0.0.0:0/mcp without a token")
    assert list(tmp_path.iterdir()) == []  # the memory was not even opened


def test_a_web_page_cannot_reach_a_loopback_server_through_another_name(tmp_path):
    async def rebind(url: str) -> None:
        async with httpx2.AsyncClient() as http:
            for headers in ({"Host": "evil.example:80"}, {"Origin": "http://evil.example"}):
                response = await http.post(url, json=INITIALIZE, headers={**HEADERS, **headers})
                assert response.status_code in (403, 421), response.text
            response = await http.post(url, json=INITIALIZE, headers=HEADERS)
            assert response.status_code == 200

    with http_server(["--store", f"sqlite:///{tmp_path}/memory.db"]) as server:
        run(rebind, server.url)


def test_a_taken_port_is_a_start_up_error(tmp_path):
    with http_server(["--store", f"sqlite:///{tmp_path}/one.db"]) as server:
        port = server.url.rsplit(":", 1)[1].removesuffix("/mcp")
        started = subprocess.run(
            command("--store", f"sqlite:///{tmp_path}/two.db", "--http", port),
            env=server_env(),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=DEADLINE,
        )
    assert started.returncode == 2
    assert started.stderr.startswith(f"orvelin MCP server: cannot listen on http://127.0.0.1:{port}/mcp: ")
    assert started.stdout == ""
    assert not (tmp_path / "two.db").exists()


def test_answers_are_plain_json_unless_the_session_asked_for_log_messages(tmp_path):
    def request(id: int, method: str, params: dict[str, object]) -> dict[str, object]:
        return {"jsonrpc": "2.0", "id": id, "method": method, "params": params}

    def events(text: str) -> list[dict[str, object]]:
        return [json.loads(line[len("data: ") :]) for line in text.splitlines() if line.startswith("data: {")]

    async def exchange(url: str) -> None:
        async with httpx2.AsyncClient() as http:
            opened = await http.post(url, json=INITIALIZE, headers=HEADERS)
            assert opened.headers["content-type"] == "application/json"
            assert opened.json()["result"]["serverInfo"]["name"] == "orvelin"
            session = {
                **HEADERS,
                "mcp-session-id": opened.headers["mcp-session-id"],
                "mcp-protocol-version": "2025-11-25",
            }
            initialized = {"jsonrpc": "2.0", "method": "notifications/initialized"}
            assert (await http.post(url, json=initialized, headers=session)).status_code == 202
            add = request(2, "tools/call", {"name": "add_event", "arguments": event("plain", 0, 1)})
            plain = await http.post(url, json=add, headers=session)
            assert plain.headers["content-type"] == "application/json"
            assert plain.json()["id"] == 2 and plain.json()["result"]["structuredContent"] == {"status": "added"}

            asked = await http.post(url, json=request(3, "logging/setLevel", {"level": "info"}), headers=session)
            assert asked.json() == {"jsonrpc": "2.0", "id": 3, "result": {}}
            add = request(4, "tools/call", {"name": "add_event", "arguments": event("streamed", 0, 1)})
            streamed = await http.post(url, json=add, headers=session)
            assert streamed.headers["content-type"].startswith("text/event-stream")
            message, answer = events(streamed.text)
            assert message["method"] == "notifications/message"
            assert str(message["params"]["data"]).startswith("add_event answered in ")  # type: ignore[index]
            assert answer["id"] == 4 and answer["result"]["structuredContent"] == {"status": "added"}  # type: ignore[index]

    with http_server(["--store", f"sqlite:///{tmp_path}/memory.db"]) as server:
        run(exchange, server.url)


def test_the_memory_files_of_a_served_store_are_private_under_umask_022(tmp_path):
    folder = tmp_path / "new" / "folder"

    async def add(url: str) -> None:
        async with http_session(url) as session:
            await call(session, "add_event", event("private", 0, 1))
            modes.update({p.name: p.stat().st_mode & 0o777 for p in folder.iterdir()})

    modes: dict[str, int] = {}
    previous = os.umask(0o022)  # the server inherits it
    try:
        with http_server(["--store", f"sqlite:///{folder}/memory.db"]) as server:
            run(add, server.url)
    finally:
        os.umask(previous)
    assert modes == {"memory.db": 0o600, "memory.db-wal": 0o600}
    assert folder.stat().st_mode & 0o777 == 0o700
    assert (folder / "memory.db").stat().st_mode & 0o777 == 0o600
