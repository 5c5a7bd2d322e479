"""python -m benchmarks: the suite (benchmarks/run starts it with the chosen module)."""

from .cli import main

main()
