"""The scenarios, one module each; `benchmarks.suite` runs them in the table's order.

Each takes the `Bench` collecting the rows and the `Loaded` size (workload, queries and
every contender holding it), except the adversarial shape, which loads its own, and the
Python boundary, which needs no store.
"""
