"""The durable-memory benchmark's command, kept at this path; the benchmark itself is the
package benchmarks/durable_memory (its docstring describes the setup).

    .venv/bin/python benchmarks/durable.py                 # 1M events, about 15 minutes
    .venv/bin/python benchmarks/durable.py --events 10000 --quick
"""

import sys
from pathlib import Path

if __name__ == "__main__":
    # Run as a script, this directory heads the module path; the package needs the repository.
    sys.path[0] = str(Path(__file__).resolve().parent.parent)
    from benchmarks.durable_memory.cli import main

    sys.exit(main())
