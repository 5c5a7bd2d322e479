"""Stores holding text that is not UTF-8, for tests of how such text is handed out.

Python can no longer put such text into a store, but a snapshot written elsewhere (by a C++
program, or damaged on disk) still can: the snapshot format keeps strings as bytes.
"""

from __future__ import annotations

from pathlib import Path

import orvelin


def load_with_raw_text(
    source: orvelin.TemporalCore, tmp_path: Path, replace: dict[bytes, bytes]
) -> orvelin.TemporalCore:
    """A new store loaded from a snapshot of `source` whose strings were patched bytewise.

    Each key must occur in the snapshot and be as long as its replacement, so that the
    length prefixes stay right.
    """
    path = tmp_path / "raw-text.snap"
    orvelin.TemporalPersistence(source).save(str(path))
    data = path.read_bytes()
    for placeholder, raw in replace.items():
        assert len(placeholder) == len(raw) and placeholder in data, placeholder
        data = data.replace(placeholder, raw)
    path.write_bytes(data)
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(str(path))
    return loaded
