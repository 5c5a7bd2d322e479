"""Durable memories at scale: orvelin's SQLite and PostgreSQL memories side by side with
SQLite written by hand and with today's snapshot rewritten after every call.

    .venv/bin/python benchmarks/durable.py                 # 1M events, about 15 minutes
    .venv/bin/python benchmarks/durable.py --events 10000 --quick

Everything runs on disk (in build/durable-bench unless --workdir says otherwise), SQLite
with WAL and synchronous=FULL, PostgreSQL in a throwaway cluster started by
scripts/postgres-cluster (or the server given by --postgres URL) with fsync on. Timings
that compare orvelin with a peer are taken interleaved, call for call, so that both meet
the same disk. The table goes to its own section of benchmarks/RESULTS.md (or of --out).
"""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent  # benchmarks/
ROOT = HERE.parent  # the repository
# The tree's orvelin_agent, ahead of an installed copy: the benchmark measures this checkout.
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))
