"""python -m benchmarks.durable_memory: the same as benchmarks/durable.py."""

import sys

from .cli import main

sys.exit(main())
