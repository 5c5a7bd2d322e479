"""Retention: how long a memory keeps versions, from the command line's words to the rule.

A period is written ``90d``, ``12h``, ``30m`` (also ``s`` and ``w``) or as an ISO 8601
duration of days, hours, minutes and seconds (``P90D``, ``PT12H``, ``P1DT12H``). Years and
months are refused: their length varies, and a retention period must be exact.
"""

from __future__ import annotations

import re
from datetime import timedelta

__all__ = ["RETENTION_INTERVAL", "parse_duration", "retention_rule"]

#: A memory that retains runs its retention pass at open, then at most this often.
RETENTION_INTERVAL = timedelta(hours=1)

_SHORT = re.compile(r"(\d+)([smhdw])")
_ISO = re.compile(r"P(?:(\d+)W)?(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?")
_UNITS = {"s": "seconds", "m": "minutes", "h": "hours", "d": "days", "w": "weeks"}


def parse_duration(text: str) -> timedelta:
    """The period `text` names; ValueError, saying what is accepted, for anything else."""
    word = text.strip()
    short = _SHORT.fullmatch(word)
    if short:
        period = timedelta(**{_UNITS[short.group(2)]: int(short.group(1))})
    else:
        iso = _ISO.fullmatch(word.upper())
        if iso is None or word.upper() in ("P", "PT") or word.upper().endswith("T"):
            raise ValueError(
                f"not a duration: {text!r} (write 90d, 12h, 30m, or ISO 8601 such as P90D or PT12H; "
                "years and months are not exact)"
            )
        weeks, days, hours, minutes, seconds = (int(part or 0) for part in iso.groups())
        period = timedelta(weeks=weeks, days=days, hours=hours, minutes=minutes, seconds=seconds)
    if period <= timedelta(0):
        raise ValueError(f"a retention period must be longer than nothing, not {text!r}")
    return period


def iso_duration(period: timedelta) -> str:
    """`period` as an ISO 8601 duration of days and seconds (P90D, PT12H, P1DT30M)."""
    days, seconds = period.days, period.seconds
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    time = "".join(f"{n}{unit}" for n, unit in ((hours, "H"), (minutes, "M"), (seconds, "S")) if n)
    return "P" + (f"{days}D" if days else "") + (f"T{time}" if time else "") if (days or time) else "PT0S"


def retention_rule(period: timedelta | None) -> str:
    """The audit rule of a retention pass."""
    return f"retention {iso_duration(period)}" if period is not None else "retention"
