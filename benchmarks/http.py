"""Durable add_event through the MCP server over streamable HTTP, at 1 client and at 20.

    .venv/bin/python benchmarks/http.py                          # 20 s per client count
    .venv/bin/python benchmarks/http.py --quick                  # 3 s per client count
    .venv/bin/python benchmarks/http.py --label before --server-python /work/main/.venv/bin/python

Each run starts the real server (`python -m orvelin_agent --http 127.0.0.1:0`) on a fresh
SQLite memory in a temporary folder, as an operator would, with a bearer token. The clients
are the MCP SDK's own: each opens a session over streamable HTTP and calls add_event back to
back with events of its own, every one committed before it is answered. The clients run in
a few processes of their own, so that the figures are the server's, not one client process's.

The row of the table is the label's (`after` unless told): a run replaces its label's rows in
the section "HTTP server" of benchmarks/RESULTS.md and keeps the others, so that a run of
main's server (`--label before --server-python ...`) and one of this tree sit side by side.
On two cores shared with other work the figures move with the load average, written beside
each row.
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import re
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

if __package__ in (None, ""):  # run as a script: this folder heads the module path
    sys.path[0] = str(Path(__file__).resolve().parent.parent)
    from benchmarks.sections import HTTP, section_text, write_section
else:
    from .sections import HTTP, section_text, write_section

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "benchmarks" / "RESULTS.md"
TABLE_HEAD = (
    "| run | clients | calls/s | p50 | p99 | calls | server CPU per call | client CPU per call | seconds | load average (1 min) at start, end | server |",
    "|---|---|---|---|---|---|---|---|---|---|---|",
)


def _event(client: int, n: int) -> dict[str, Any]:
    minute = n % 1440
    return {
        "id": f"c{client}-{n}",
        "valid_from": f"2024-05-01T{minute // 60:02d}:{minute % 60:02d}:00Z",
        "valid_to": f"2024-05-01T{minute // 60:02d}:{minute % 60:02d}:30Z",
        "recorded_at": f"2024-05-02T{minute // 60:02d}:{minute % 60:02d}:00Z",
        "type": "observation",
        "data": {"client": str(client), "n": str(n)},
        "causal_links": [],
    }


# ---- the clients --------------------------------------------------------------------------


@dataclass
class Work:
    """What one client process does: its clients, where and for how long."""

    url: str
    token: str
    clients: range
    warmup: int
    start_at: float  # time.time() at which every process starts its clock
    seconds: float


async def _client(work: Work, client: int, latencies: list[float]) -> int:
    import httpx2
    from mcp import ClientSession
    from mcp.client.streamable_http import streamable_http_client

    headers = {"Authorization": f"Bearer {work.token}"}
    async with httpx2.AsyncClient(headers=headers, timeout=httpx2.Timeout(60)) as http:
        async with streamable_http_client(work.url, http_client=http) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                n = 0
                for _ in range(work.warmup):
                    result = await session.call_tool("add_event", _event(client, n))
                    assert not result.is_error, result.content
                    n += 1
                await asyncio.sleep(max(0.0, work.start_at - time.time()))
                until = time.perf_counter() + work.seconds
                while (started := time.perf_counter()) < until:
                    result = await session.call_tool("add_event", _event(client, n))
                    latencies.append(time.perf_counter() - started)
                    assert not result.is_error, result.content
                    n += 1
                return n


def _drive(work: Work, out: Any) -> None:
    """One client process: its clients at once; sends back the latencies of the timed calls
    and the processor time the process used meanwhile."""
    latencies: list[float] = []
    cpu: list[float] = []

    async def clock() -> None:
        await asyncio.sleep(max(0.0, work.start_at - time.time()))
        cpu.append(time.process_time())
        await asyncio.sleep(work.seconds)
        cpu.append(time.process_time())

    async def all_clients() -> None:
        await asyncio.gather(clock(), *(_client(work, c, latencies) for c in work.clients))

    asyncio.run(all_clients())
    out.send((latencies, cpu[1] - cpu[0]))
    out.close()


def _cpu_seconds(pid: int) -> float:
    """The processor time process `pid` has used so far, user and system."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@dataclass
class Measured:
    latencies: list[float]  # of every timed call, in seconds
    server_cpu: float  # processor seconds the server used while the calls were timed
    client_cpu: float  # and the client processes together


def measure(url: str, token: str, clients: int, processes: int, seconds: float, warmup: int, server: int) -> Measured:
    """The timed calls of `clients` clients spread over `processes` processes, and the
    processor time of the process `server` meanwhile."""
    context = multiprocessing.get_context("spawn")
    processes = max(1, min(processes, clients))
    # Started after every process has imported the SDK and opened its sessions.
    start_at = time.time() + 4.0 + 0.1 * clients
    running = []
    for p in range(processes):
        mine = range(p, clients, processes)
        receiver, sender = context.Pipe(duplex=False)
        work = Work(url, token, mine, warmup, start_at, seconds)
        process = context.Process(target=_drive, args=(work, sender))
        process.start()
        sender.close()
        running.append((process, receiver))
    time.sleep(max(0.0, start_at - time.time()))
    cpu = _cpu_seconds(server)
    time.sleep(seconds)
    cpu = _cpu_seconds(server) - cpu
    latencies: list[float] = []
    client_cpu = 0.0
    for process, receiver in running:
        timed, used = receiver.recv()
        latencies.extend(timed)
        client_cpu += used
        process.join()
        if process.exitcode != 0:
            raise SystemExit(f"a client process failed with status {process.exitcode}")
    return Measured(latencies, cpu, client_cpu)


# ---- the server ---------------------------------------------------------------------------


class Server:
    """`python -m orvelin_agent --http` on a free loopback port, with a SQLite memory in `folder`."""

    def __init__(self, python: str, folder: Path, token: str) -> None:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVELIN_MCP_")}
        env["ORVELIN_MCP_TOKEN"] = token
        args = ["-m", "orvelin_agent", "--store", f"sqlite:///{folder}/memory.db", "--http", "127.0.0.1:0"]
        self.process = subprocess.Popen(
            [python, *args],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert self.process.stderr is not None
        self.lines: list[str] = []
        for line in self.process.stderr:
            self.lines.append(line)
            found = re.search(r" at (http://\S+/mcp)", line)
            if found:
                self.url = found.group(1)
                break
        else:
            raise SystemExit(f"the server did not start:\n{''.join(self.lines)}")
        threading.Thread(target=self._read_rest, daemon=True).start()

    def _read_rest(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.lines.append(line)

    def stop(self) -> None:
        self.process.terminate()
        if self.process.wait(timeout=60) != 0:
            raise SystemExit(f"the server exited with status {self.process.returncode}:\n{''.join(self.lines)}")


def _stored(python: str, folder: Path) -> int:
    """The number of events in the memory once the server has closed it."""
    script = (
        "import sys; from orvelin_agent import open_memory\n"
        "with open_memory(sys.argv[1]) as m: print(len(m.core.get_all_events()))"
    )
    out = subprocess.run([python, "-c", script, f"sqlite:///{folder}/memory.db"], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return int(out.stdout)


# ---- the report ---------------------------------------------------------------------------


@dataclass
class Row:
    label: str
    clients: int
    measured: Measured
    seconds: float
    load: tuple[float, float]
    server: str

    def cells(self) -> list[str]:
        ordered = sorted(self.measured.latencies)
        p50 = statistics.median(ordered)
        p99 = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
        return [
            self.label,
            str(self.clients),
            f"{len(ordered) / self.seconds:.0f}",
            f"{p50 * 1000:.2f} ms",
            f"{p99 * 1000:.2f} ms",
            f"{len(ordered):,}",
            f"{self.measured.server_cpu / len(ordered) * 1000:.2f} ms",
            f"{self.measured.client_cpu / len(ordered) * 1000:.2f} ms",
            f"{self.seconds:g}",
            f"{self.load[0]:.2f}, {self.load[1]:.2f}",
            self.server,
        ]


def _kept_rows(label: str) -> list[str]:
    """The table rows of the section's other labels."""
    rows = []
    for line in section_text(RESULTS, HTTP).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| ") and len(cells) == len(TABLE_HEAD[1].split("|")) - 2:
            if cells[0] not in ("run", label):
                rows.append(line)
    return rows


def write(rows: list[Row], args: argparse.Namespace) -> None:
    label = rows[0].label
    new = ["| " + " | ".join(row.cells()) + " |" for row in rows]
    kept = _kept_rows(label)
    # "before" rows first, then the others in the order they were written.
    table = sorted(kept + new, key=lambda line: 0 if line.startswith("| before ") else 1)
    cpu = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    lines = [
        "## HTTP server",
        "",
        "Generated by `benchmarks/http.py`; see its docstring for the setup. Last run "
        f"({label}) on {datetime.now(UTC).strftime('%Y-%m-%d %H:%M UTC')}, {args.seconds:g} s per row, "
        f"the clients in {args.processes} processes.",
        "",
        f"- machine: {cpu}, {os.cpu_count()} logical CPUs; CPython {sys.version.split()[0]}",
        "- each call: a durable `add_event` (SQLite, WAL, synchronous=FULL) through the MCP SDK's client "
        "over streamable HTTP on loopback, with a bearer token",
        "- targets: 20 clients ≥ 500 calls/s with p99 ≤ 100 ms; 1 client p50 ≤ 2 ms",
        "- server CPU per call: the processor time (user and system) of the server process over the "
        "timed seconds, divided by the calls; it moves less with the machine's other work than the "
        "times do. Client CPU per call: the same for the client processes together; where server and "
        "clients together fill the two cores, the clients bound the calls/s",
        "",
        *TABLE_HEAD,
        *table,
        "",
    ]
    write_section(RESULTS, HTTP, "\n".join(lines))
    print(f"wrote the HTTP section of {RESULTS}")


def _server_name(python: str) -> str:
    script = "import orvelin_agent, os; print(os.path.dirname(os.path.dirname(orvelin_agent.__file__)))"
    where = subprocess.run([python, "-c", script], capture_output=True, text=True).stdout.strip()
    rev = subprocess.run(["git", "-C", where, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return f"commit {rev.stdout.strip()}" if rev.returncode == 0 else where


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="3 s per client count, and nothing written")
    parser.add_argument("--seconds", type=float, default=None, help="timed seconds per client count (default 20)")
    parser.add_argument("--clients", type=int, nargs="+", default=[1, 20], help="client counts (default 1 20)")
    parser.add_argument("--processes", type=int, default=2, help="client processes (default 2)")
    parser.add_argument("--label", default="after", help="the run's name in the table (default after)")
    parser.add_argument("--server-python", default=sys.executable, help="the interpreter that runs the server")
    parser.add_argument("--write", action="store_true", help="write the rows of a --quick run too")
    args = parser.parse_args(argv)
    if args.seconds is None:
        args.seconds = 3.0 if args.quick else 20.0
    server_name = _server_name(args.server_python)
    rows = []
    for clients in args.clients:
        token = secrets.token_urlsafe(32)
        with tempfile.TemporaryDirectory(prefix="orvelin-http-") as tmp:
            folder = Path(tmp)
            server = Server(args.server_python, folder, token)
            warmup = 20
            load_start = os.getloadavg()[0]
            try:
                measured = measure(server.url, token, clients, args.processes, args.seconds, warmup, server.process.pid)
            finally:
                server.stop()
            load_end = os.getloadavg()[0]
            stored = _stored(args.server_python, folder)
            # Every client's calls, the untimed ones too, were acknowledged: each must be stored once.
            acknowledged = len(measured.latencies) + warmup * clients
            if stored != acknowledged:
                raise SystemExit(f"acknowledged {acknowledged} adds, stored {stored}")
        row = Row(args.label, clients, measured, args.seconds, (load_start, load_end), server_name)
        rows.append(row)
        print(" | ".join(row.cells()), flush=True)
    if not args.quick or args.write:
        write(rows, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
