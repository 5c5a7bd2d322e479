"""Starting the MCP server: options from flags and the environment, paths, --version, and
start-up failures that reach the client as an MCP error, on stderr, and as exit status 2."""

from __future__ import annotations

import json
import stat
import subprocess
from pathlib import Path

import orvelin
import pytest
from mcp.shared.exceptions import MCPError
from mcp_harness import DEADLINE, call, command, event, leaf_error, run, server_env, stdio_session
from orvelin_agent import open_memory
from orvelin_agent.mcp.options import DEFAULT_MAX_RESULT_BYTES, Address, StartupError, read_options

INITIALIZE = {
    "jsonrpc": "2.0",
    "id": 7,
    "method": "initialize",
    "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
}


def _start(
    args: list[str], env: dict[str, str] | None = None, cwd: Path | None = None
) -> subprocess.CompletedProcess[str]:
    """The server started as a client starts it, sent `initialize`, left to answer and exit."""
    return subprocess.run(
        command(*args),
        input=json.dumps(INITIALIZE) + "\n",
        env=env or server_env(),
        capture_output=True,
        text=True,
        timeout=DEADLINE,
        cwd=cwd,
    )


def _write_snapshot(path: Path) -> None:
    core = orvelin.TemporalCore()
    e = orvelin.TemporalEvent()
    e.id = "kept"
    core.add_event(e)
    orvelin.TemporalPersistence(core).save(str(path))


# ---- start-up failures -------------------------------------------------------------------


def _store_folder_under_a_file(tmp: Path) -> tuple[list[str], str]:
    (tmp / "file").write_text("")
    return ["--store", f"sqlite:///{tmp}/file/absent/memory.db"], f"cannot create the folder {tmp}/file/absent: "


def _missing_snapshot_folder(tmp: Path) -> tuple[list[str], str]:
    return ["--snapshot", f"{tmp}/absent/memory.orv"], f"the folder {tmp}/absent does not exist"


def _bad_snapshot(tmp: Path) -> tuple[list[str], str]:
    (tmp / "memory.orv").write_bytes(b"not a snapshot at all\n")
    return ["--snapshot", str(tmp / "memory.orv")], f"cannot load the snapshot {tmp}/memory.orv: "


def _bad_snapshot_to_import(tmp: Path) -> tuple[list[str], str]:
    (tmp / "memory.orv").write_bytes(b"")
    return (
        ["--store", f"sqlite:///{tmp}/memory.db", "--snapshot", str(tmp / "memory.orv")],
        f"cannot import the snapshot {tmp}/memory.orv",
    )


def _bad_option(tmp: Path) -> tuple[list[str], str]:
    return ["--max-result-bytes", "lots"], "--max-result-bytes must be a positive whole number of bytes, not 'lots'"


FAILURES = {
    "store folder under a file": _store_folder_under_a_file,
    "missing snapshot folder": _missing_snapshot_folder,
    "bad snapshot": _bad_snapshot,
    "bad snapshot to import": _bad_snapshot_to_import,
    "bad option": _bad_option,
}


@pytest.mark.parametrize("failure", FAILURES.values(), ids=FAILURES.keys())
def test_a_start_up_failure_answers_initialize_with_the_reason_and_exits_with_2(tmp_path, failure):
    args, reason = failure(tmp_path)
    started = _start(args)
    assert started.returncode == 2
    (line,) = started.stderr.splitlines()
    assert line.startswith("orvelin MCP server: ") and reason in line
    answer = json.loads(started.stdout)
    assert answer["id"] == INITIALIZE["id"] and "result" not in answer
    assert answer["error"]["message"] == "orvelin MCP server cannot start: " + line.removeprefix("orvelin MCP server: ")


def test_the_sdk_client_shows_why_the_server_did_not_start(tmp_path):
    async def connect() -> None:
        with pytest.raises(BaseException) as raised:
            async with stdio_session(["--snapshot", f"{tmp_path}/absent/m.orv"], tmp_path / "err.log"):
                pass
        error = leaf_error(raised.value)
        assert isinstance(error, MCPError)
        assert error.message == (
            f"orvelin MCP server cannot start: cannot open the snapshot {tmp_path}/absent/m.orv: "
            f"the folder {tmp_path}/absent does not exist"
        )

    run(connect)
    assert f"the folder {tmp_path}/absent does not exist" in (tmp_path / "err.log").read_text()


def test_the_missing_folders_of_a_store_are_created_private_and_logged(tmp_path):
    store = tmp_path / "new" / "deeper" / "memory.db"

    async def session() -> None:
        async with stdio_session(["--store", f"sqlite:///{store}"], tmp_path / "err.log") as s:
            await call(s, "add_event", event("added", 0, 1))

    run(session)
    for folder in (tmp_path / "new", store.parent):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700, folder
    assert f"orvelin MCP server: created the folder {store.parent}\n" in (tmp_path / "err.log").read_text()
    with open_memory(f"sqlite:///{store}") as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["added"]


@pytest.mark.parametrize("kind", ["store", "snapshot"])
def test_a_memory_in_use_is_reported_to_the_client(tmp_path, kind):
    if kind == "store":
        url = f"sqlite:///{tmp_path}/memory.db"
        holder = open_memory(url)
        args, reason = ["--store", url], f"{url} is in use: another process or memory object has it open"
    else:
        snapshot = tmp_path / "memory.orv"
        holder_command = command("--snapshot", str(snapshot))
        holder = subprocess.Popen(holder_command, env=server_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        # The holder has its lock once it answers.
        assert holder.stdin is not None and holder.stdout is not None
        holder.stdin.write((json.dumps(INITIALIZE) + "\n").encode())
        holder.stdin.flush()
        assert json.loads(holder.stdout.readline())["result"]
        args, reason = ["--snapshot", str(snapshot)], f"{snapshot} is in use by another orvelin MCP server"
    try:
        started = _start(args)
    finally:
        if isinstance(holder, subprocess.Popen):
            holder.terminate()
            holder.communicate(timeout=DEADLINE)
        else:
            holder.close()
    assert started.returncode == 2
    assert reason in started.stderr
    assert reason in json.loads(started.stdout)["error"]["message"]


def test_a_failure_without_a_client_only_prints_and_exits(tmp_path):
    started = subprocess.run(
        command("--snapshot", f"{tmp_path}/absent/m.orv"),
        stdin=subprocess.DEVNULL,
        env=server_env(),
        capture_output=True,
        text=True,
        timeout=DEADLINE,
    )
    assert (started.returncode, started.stdout) == (2, "")
    assert "does not exist" in started.stderr


def test_a_missing_mcp_sdk_names_the_extra_to_install(tmp_path):
    # A package named mcp that fails to import, as a missing SDK does.
    fake = tmp_path / "no-sdk" / "mcp"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'mcp'\", name='mcp')\n")
    env = server_env()
    env["PYTHONPATH"] = f"{fake.parent}:{env['PYTHONPATH']}"
    started = _start(["--store", f"sqlite:///{tmp_path}/memory.db"], env=env)
    assert started.returncode == 2
    assert 'pip install "orvelin[mcp]"' in started.stderr
    assert 'pip install "orvelin[mcp]"' in json.loads(started.stdout)["error"]["message"]
    assert not (tmp_path / "memory.db").exists()


def test_version():
    shown = subprocess.run(command("--version"), env=server_env(), capture_output=True, text=True, timeout=DEADLINE)
    assert shown.returncode == 0
    assert shown.stdout.startswith(f"orvelin-mcp {orvelin.__version__} (Python 3.")
    assert "MCP SDK 2." in shown.stdout


# ---- options from flags and the environment ----------------------------------------------


def test_every_option_has_an_environment_variable_and_flags_win(tmp_path, monkeypatch):
    token_file = tmp_path / "token"
    token_file.write_text("from-file-0123456789\n")
    token_file.chmod(0o600)
    monkeypatch.setenv("HOME", str(tmp_path))
    env = {
        "ORVELIN_MCP_STORE": "sqlite:///~/env.db",
        "ORVELIN_MCP_SNAPSHOT": "~/env.orv",
        "ORVELIN_MCP_HTTP": "0.0.0.0:9000",
        "ORVELIN_MCP_TOKEN_FILE": "~/token",
        "ORVELIN_MCP_MAX_RESULT_BYTES": "1000",
        "ORVELIN_MCP_CATALOGUE": "specified",
    }
    from_env = read_options([], env)
    assert from_env is not None
    assert from_env.store == f"sqlite:///{tmp_path}/env.db"
    assert from_env.snapshot == f"{tmp_path}/env.orv"
    assert from_env.http == Address("0.0.0.0", 9000)
    assert from_env.token == "from-file-0123456789"
    assert from_env.max_result_bytes == 1000
    assert from_env.catalogue == "specified"

    flags = ["--store", "sqlite:///flag.db", "--snapshot", "flag.orv", "--http", "9001", "--max-result-bytes", "5"]
    flags += ["--catalogue", "extended"]
    from_flags = read_options(flags, {**env, "ORVELIN_MCP_TOKEN": "from-env-0123456789", "ORVELIN_MCP_TOKEN_FILE": ""})
    assert from_flags is not None
    assert (from_flags.store, from_flags.snapshot) == ("sqlite:///flag.db", "flag.orv")
    assert (from_flags.http, from_flags.token, from_flags.max_result_bytes) == (
        Address("127.0.0.1", 9001),
        "from-env-0123456789",
        5,
    )
    assert from_flags.catalogue == "extended"

    defaults = read_options([], {"ORVELIN_MCP_STORE": ""})  # empty counts as unset
    assert defaults is not None
    assert (defaults.store, defaults.http, defaults.token, defaults.max_result_bytes) == (
        None,
        None,
        None,
        DEFAULT_MAX_RESULT_BYTES,
    )
    assert defaults.catalogue == "extended"


@pytest.mark.parametrize(
    ("text", "address"),
    [
        ("8000", Address("127.0.0.1", 8000)),
        ("localhost:8000", Address("localhost", 8000)),
        ("127.0.0.2:0", Address("127.0.0.2", 0)),
        ("[::1]:8000", Address("::1", 8000)),
        ("0.0.0.0:8000", Address("0.0.0.0", 8000)),
        ("example.org:443", Address("example.org", 443)),
    ],
)
def test_http_addresses(text, address):
    options = read_options(["--http", text], {"ORVELIN_MCP_TOKEN": "sixteen-characters"})
    assert options is not None and options.http == address


@pytest.mark.parametrize(
    ("argv", "env", "message"),
    [
        (["--http", "eight"], {}, "--http takes [HOST:]PORT"),
        (["--http", ":8000"], {}, "--http takes [HOST:]PORT"),
        (["--http", "::1:8000"], {}, "--http takes [HOST:]PORT"),
        (["--http", "70000"], {}, "the port 70000 is out of range"),
        ([], {"ORVELIN_MCP_HTTP": "[nope]:1"}, "ORVELIN_MCP_HTTP: 'nope' is not an IPv6 address"),
        (["--http", "0.0.0.0:8000"], {}, "refusing to serve http://0.0.0.0:8000/mcp without a token"),
        (["--http", "[::]:8000"], {}, "refusing to serve http://[::]:8000/mcp without a token"),
        (["--http", "example.org:8000"], {}, "refusing to serve http://example.org:8000/mcp without a token"),
        ([], {"ORVELIN_MCP_MAX_RESULT_BYTES": "0"}, "ORVELIN_MCP_MAX_RESULT_BYTES must be a positive whole number"),
        (["--max-result-bytes", "-5"], {}, "--max-result-bytes must be a positive whole number"),
        (
            [],
            {"ORVELIN_MCP_SNAPSHOT": "$ORVELIN_TEST_UNSET/m.orv"},
            "ORVELIN_MCP_SNAPSHOT: $ORVELIN_TEST_UNSET is not set",
        ),
        (["--store", "sqlite:///${ORVELIN_TEST_UNSET}/m.db"], {}, "--store: $ORVELIN_TEST_UNSET is not set"),
        (["--token-file", "/nonexistent/token"], {}, "cannot read the token file /nonexistent/token (--token-file)"),
        (
            [],
            {"ORVELIN_MCP_TOKEN": "a", "ORVELIN_MCP_TOKEN_FILE": "/t"},
            "set ORVELIN_MCP_TOKEN or ORVELIN_MCP_TOKEN_FILE",
        ),
        (["--stdio"], {}, "unrecognized arguments: --stdio"),
        (["--catalogue", "full"], {}, "--catalogue must be one of specified, extended, not 'full'"),
        (["--shutdown-grace", "-1"], {}, "--shutdown-grace must be a number of seconds from 0 to 86400, not '-1'"),
        ([], {"ORVELIN_MCP_SHUTDOWN_GRACE": "nan"}, "ORVELIN_MCP_SHUTDOWN_GRACE must be a number of seconds"),
        (["--shutdown-grace", "soon"], {}, "--shutdown-grace must be a number of seconds"),
        (["--header-timeout", "0"], {}, "--header-timeout must be more than 0 seconds, not '0'"),
        ([], {"ORVELIN_MCP_KEEP_ALIVE": "-2"}, "ORVELIN_MCP_KEEP_ALIVE must be a number of seconds from 0 to 86400"),
        (["--max-connections", "0"], {}, "--max-connections must be a positive whole number, not '0'"),
        ([], {"ORVELIN_MCP_MAX_SESSIONS": "many"}, "ORVELIN_MCP_MAX_SESSIONS must be a positive whole number"),
        (["--session-idle", "inf"], {}, "--session-idle must be a number of seconds from 0 to 86400, not 'inf'"),
        (["--log-format", "xml"], {}, "--log-format must be one of text, json, not 'xml'"),
        ([], {"ORVELIN_MCP_CATALOGUE": "Extended"}, "ORVELIN_MCP_CATALOGUE must be one of specified, extended"),
    ],
)
def test_bad_options_are_refused_with_the_reason(argv, env, message):
    with pytest.raises(StartupError) as refused:
        read_options(argv, env)
    assert message in str(refused.value)


def test_an_empty_token_file_is_refused(tmp_path):
    (tmp_path / "token").write_text("\n")
    with pytest.raises(StartupError, match="is empty"):
        read_options(["--http", "8000", "--token-file", str(tmp_path / "token")], {})


@pytest.mark.parametrize(
    ("argv", "env", "grace"),
    [([], {}, 5.0), (["--shutdown-grace", "0"], {}, 0.0), ([], {"ORVELIN_MCP_SHUTDOWN_GRACE": "2.5"}, 2.5)],
    ids=["default", "flag", "variable"],
)
def test_the_shutdown_grace(argv, env, grace):
    options = read_options(argv, env)
    assert options is not None and options.shutdown_grace == grace


@pytest.mark.parametrize(
    ("option", "attribute", "text", "value", "default"),
    [
        ("header-timeout", "header_timeout", "2.5", 2.5, 5.0),
        ("keep-alive", "keep_alive", "1", 1.0, 5.0),
        ("max-connections", "max_connections", "64", 64, 1000),
        ("max-sessions", "max_sessions", "3", 3, 256),
        ("session-idle", "session_idle", "30", 30.0, 600.0),
        ("log-format", "log_format", "json", "json", "text"),
    ],
)
def test_the_limits_from_flags_and_variables(option, attribute, text, value, default):
    variable = "ORVELIN_MCP_" + option.upper().replace("-", "_")
    assert getattr(read_options([], {}), attribute) == default
    assert getattr(read_options([f"--{option}", text], {}), attribute) == value
    assert getattr(read_options([], {variable: text}), attribute) == value


@pytest.mark.parametrize(
    ("source", "where"),
    [("env", "the token of ORVELIN_MCP_TOKEN"), ("file", "the token of --token-file")],
    ids=["env", "file"],
)
@pytest.mark.parametrize("token", ["t", "fifteen-chars!!"], ids=["1", "15"])
def test_a_short_token_is_refused(tmp_path, source, where, token):
    argv, env = ["--http", "8000"], {}
    if source == "env":
        env["ORVELIN_MCP_TOKEN"] = token
    else:
        (tmp_path / "token").write_text(token + "\n")
        argv += ["--token-file", str(tmp_path / "token")]
    with pytest.raises(StartupError) as refused:
        read_options(argv, env)
    assert str(refused.value).startswith(f"{where} is {len(token)} characters long; at least 16 are needed")


def test_a_token_of_sixteen_characters_is_enough():
    options = read_options(["--http", "8000"], {"ORVELIN_MCP_TOKEN": "x" * 16})
    assert options is not None and options.token == "x" * 16


def test_a_token_file_and_the_token_variable_together_are_refused(tmp_path):
    (tmp_path / "token").write_text("sixteen-characters\n")
    argv = ["--http", "8000", "--token-file", str(tmp_path / "token")]
    with pytest.raises(StartupError, match="^set ORVELIN_MCP_TOKEN or --token-file, not both$"):
        read_options(argv, {"ORVELIN_MCP_TOKEN": "another-long-token"})


@pytest.mark.parametrize(
    ("mode", "readers"),
    [(0o600, None), (0o400, None), (0o640, "its group"), (0o604, "others"), (0o644, "its group and others")],
)
def test_a_token_file_others_can_read_draws_a_warning(tmp_path, capsys, mode, readers):
    path = tmp_path / "token"
    path.write_text("sixteen-characters\n")
    path.chmod(mode)
    options = read_options(["--http", "8000", "--token-file", str(path)], {})
    assert options is not None and options.token == "sixteen-characters"
    warning = capsys.readouterr().err
    if readers is None:
        assert warning == ""
    else:
        assert warning == (
            f"orvelin MCP server: warning: the token file {path} (--token-file) is readable by {readers}; "
            f"make it private with chmod 600 {path}\n"
        )


def test_paths_expand_home_and_variables_end_to_end(tmp_path):
    """A client configuration that names its store with ~ and its snapshot with $VAR."""
    home = tmp_path / "home"
    home.mkdir()
    _write_snapshot(tmp_path / "seed.orv")
    env = server_env(
        HOME=str(home),
        SEEDS=str(tmp_path),
        ORVELIN_MCP_STORE="sqlite:///~/memory.db",
        ORVELIN_MCP_SNAPSHOT="$SEEDS/seed.orv",
    )

    async def session() -> None:
        async with stdio_session([], tmp_path / "err.log", env=env, cwd="/") as s:
            await call(s, "add_event", event("added", 0, 1))
            assert [e["id"] for e in await call(s, "get_all_events")] == ["kept", "added"]

    run(session)
    with open_memory(f"sqlite:///{home}/memory.db") as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["kept", "added"]
