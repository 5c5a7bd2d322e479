"""orvelin against the tools a Python agent developer would pick instead, in one run.

Run through benchmarks/run (see benchmarks/README.md). For each size the seeded workload is
generated once and loaded into every contender; every answer a contender gives is checked
against orvelin's for the same question before its time is counted. The table is printed
and written to benchmarks/RESULTS.md.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))  # benchmarks/
ROOT = os.path.dirname(HERE)  # the repository
