"""Seeded workload shared by every contender.

One event is recorded about every second. Most valid intervals last under a minute, some
hours, a few days; the "adversarial" shape adds 1% of intervals that span the whole history.
Events form causal threads (each event links its predecessor plus 0-2 earlier events of the
same thread), a deep chain of n/10 events, a star (one cause with up to 10k effects),
standalone observations that threads link across to, and a few links to ids never stored.
10% of the appends are projections on 100 branches; after the load some branches are
refuted, promoted and pruned. 5% of events arrive late (valid up to a day before they are
recorded) and 2% of appends are new versions of an earlier event.

Every event is a tuple (id, valid_from, valid_to, recorded_at, type, data, links, branch,
confidence) with aware UTC datetimes: the form in which an agent holds an event before it
stores it. The microsecond counts are kept beside them for the peers and the checks.
"""

from __future__ import annotations

import random
from array import array
from dataclasses import dataclass, field
from datetime import UTC, datetime, timedelta

UTC = UTC
EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
ONE_US = timedelta(microseconds=1)
SEC = 1_000_000
MINUTE = 60 * SEC
HOUR = 60 * MINUTE
DAY = 24 * HOUR
# Synthetic history starts here; every recording time lies well before any wall-clock
# reading, so promotion times (taken from the clock) sort after all of them.
T0 = 1_704_067_200 * SEC  # 2024-01-01T00:00:00Z

ID, VF, VT, REC, TYPE, DATA, LINKS, BRANCH, CONF = range(9)

N_BRANCHES = 100
BRANCHES = [f"proj-{b:02d}" for b in range(N_BRANCHES)]
REFUTED = [f"proj-{b:02d}" for b in range(0, 10)]
PROMOTED = [f"proj-{b:02d}" for b in range(10, 15)]
PRUNED = [f"proj-{b:02d}" for b in range(15, 20)]

TYPES = [f"type{t:02d}" for t in range(20)]
KEYS = [f"k{k:02d}" for k in range(20)]
VALUES = [f"v{v}" for v in range(1000)]

WINDOW_WIDTHS = [("1 s", SEC), ("1 min", MINUTE), ("1 h", HOUR), ("1 day", DAY)]
INTERLEAVED_TURNS = 1000
INTERLEAVED_KINDS = ["window 1 min", "ancestors", "get", "explain", "find_related during"]
BURST = 1000


def to_dt(us: int) -> datetime:
    return EPOCH + timedelta(microseconds=us)


def to_us(dt: datetime) -> int:
    return (dt - EPOCH) // ONE_US


@dataclass
class Workload:
    n: int
    seed: int
    shape: str
    events: list = field(default_factory=list)  # first n: the load; the rest: later appends
    vf: array = field(default_factory=lambda: array("q"))
    vt: array = field(default_factory=lambda: array("q"))
    rec: array = field(default_factory=lambda: array("q"))
    branch_ops: list = field(default_factory=list)
    thread_heads: list = field(default_factory=list)  # of finished threads
    thread_tails: list = field(default_factory=list)
    chain_tail: str = ""
    star: str = "star"
    back_edge: tuple | None = None  # closes a cycle when appended
    rec_end: int = 0  # last recording time of the load

    @property
    def load(self):
        return self.events[: self.n]

    def extension(self, start: int, count: int):
        return self.events[self.n + start : self.n + start + count]


class _Gen:
    def __init__(self, n: int, seed: int, shape: str):
        self.rnd = random.Random(seed)
        self.random = self.rnd.random
        self.data_pool = []
        for _ in range(4096):
            keys = sorted(self.rnd.sample(KEYS, self.rnd.randrange(2, 5)))
            self.data_pool.append({k: VALUES[self.rnd.randrange(1000)] for k in keys})
        self.n = n
        self.shape = shape
        self.total = n + len(INTERLEAVED_KINDS) * INTERLEAVED_TURNS + BURST + 8
        self.t_end = T0 + self.total * SEC
        self.active_threads = max(2, min(8, n // 20_000 + 1))
        self.threads: list[list[str]] = []  # ids of each thread, in order
        self.active: list[int] = []
        self.finished: list[int] = []
        self.standalone: list[str] = ["star"]
        self.revisable: list[int] = []  # indices of main thread/standalone events
        self.branch_last: dict[str, str] = {}
        self.chain = 0
        star_target = min(10_000, n // 10)
        self.p_star = star_target / max(1.0, 0.70 * n) * 1.1
        self.star_left = star_target
        self.thread_len = 1000

    def below(self, k: int) -> int:
        # random.randrange is slow; this is uniform enough for a workload
        return int(self.random() * k)

    def duration(self) -> int:
        r = self.random()
        if self.shape == "adversarial" and r < 0.01:
            return -1  # whole history
        if r < 0.90:
            return 100_000 + self.below(MINUTE - 100_000)
        if r < 0.99:
            return MINUTE + self.below(HOUR - MINUTE)
        return HOUR + self.below(7 * DAY - HOUR)

    def interval(self, rec: int, late: bool) -> tuple[int, int]:
        d = self.duration()
        if d < 0:
            return T0 - self.below(HOUR), self.t_end + self.below(HOUR)
        vf = rec - self.below(DAY if late else SEC)
        return vf, vf + d

    def data(self) -> dict:
        # metadata of 2-4 keys from a vocabulary of 20, drawn from a pool of 4096 shapes
        return self.data_pool[self.below(4096)]

    def thread_event(self, k: int, rec: int):
        rnd = self.rnd
        if len(self.active) < self.active_threads:
            self.threads.append([])
            self.active.append(len(self.threads) - 1)
        slot = self.below(len(self.active))
        t = self.active[slot]
        members = self.threads[t]
        eid = f"t{t}-{len(members)}"
        links = []
        if members:
            links.append(members[-1])
            for _ in range(self.below(3)):
                if len(members) > 1:
                    links.append(members[self.below(len(members) - 1)])
        if rnd.random() < 0.01 and len(self.standalone) > 1:
            links.append(self.standalone[1 + self.below(len(self.standalone) - 1)])
        if self.star_left > 0 and k > 0 and rnd.random() < self.p_star:
            links.append("star")
            self.star_left -= 1
        if rnd.random() < 0.001:
            links.append(f"ghost-{k}")
        members.append(eid)
        if len(members) == self.thread_len:
            self.active.pop(slot)
            self.finished.append(t)
        return eid, links

    def run(self) -> Workload:
        rnd = self.rnd
        w = Workload(self.n, 0, self.shape)
        ev, avf, avt, arec = w.events, w.vf, w.vt, w.rec
        main_conf = 1.0
        for k in range(self.total):
            rec = T0 + k * SEC + self.below(SEC)
            if k == 0:  # the star's centre comes first
                vf, vt = self.interval(rec, False)
                ev.append(("star", vf, vt, rec, TYPES[0], self.data(), [], "main", main_conf))
                continue
            u = rnd.random()
            late = rnd.random() < 0.05
            if u < 0.02 and self.revisable:
                j = self.revisable[self.below(len(self.revisable))]
                old = ev[j]
                vf = old[VF] + rnd.randrange(-10 * SEC, 10 * SEC)
                vt = vf + max(1, old[VT] - old[VF] + rnd.randrange(-SEC, 10 * SEC))
                links = list(old[LINKS])
                if rnd.random() < 0.3 and len(self.standalone) > 1:
                    links.append(self.standalone[rnd.randrange(1, len(self.standalone))])
                data = dict(old[DATA])
                data[KEYS[rnd.randrange(20)]] = VALUES[rnd.randrange(1000)]
                ev.append((old[ID], vf, vt, rec, old[TYPE], data, links, "main", main_conf))
            elif u < 0.12:
                branch = BRANCHES[self.below(N_BRANCHES)]
                eid = f"p{k}"
                links = []
                if self.active:
                    for _ in range(rnd.randrange(1, 3)):
                        t = self.active[rnd.randrange(len(self.active))]
                        if self.threads[t]:
                            links.append(self.threads[t][-1])
                prev = self.branch_last.get(branch)
                if prev is not None and rnd.random() < 0.3:
                    links.append(prev)
                self.branch_last[branch] = eid
                vf = rec + MINUTE + self.below(DAY - MINUTE)
                d = self.duration()
                vt = vf + (d if d > 0 else MINUTE)
                ev.append(
                    (
                        eid,
                        vf,
                        vt,
                        rec,
                        TYPES[self.below(20)],
                        self.data(),
                        links,
                        branch,
                        round(rnd.uniform(0.1, 0.95), 3),
                    )
                )
            elif u < 0.22:
                eid = f"c{self.chain}"
                links = [f"c{self.chain - 1}"] if self.chain else []
                self.chain += 1
                vf, vt = self.interval(rec, late)
                ev.append((eid, vf, vt, rec, TYPES[self.below(20)], self.data(), links, "main", main_conf))
                if k < self.n:
                    w.chain_tail = eid
            elif u < 0.25:
                eid = f"s{k}"
                vf, vt = self.interval(rec, late)
                ev.append((eid, vf, vt, rec, TYPES[self.below(20)], self.data(), [], "main", main_conf))
                self.standalone.append(eid)
                self.revisable.append(len(ev) - 1)
            else:
                eid, links = self.thread_event(k, rec)
                vf, vt = self.interval(rec, late)
                ev.append((eid, vf, vt, rec, TYPES[self.below(20)], self.data(), links, "main", main_conf))
                self.revisable.append(len(ev) - 1)
            if k == self.n - 1:
                w.thread_heads = [self.threads[t][0] for t in self.finished]
                w.thread_tails = [self.threads[t][-1] for t in self.finished]
                w.rec_end = rec
        # The last event is held back: a new version of the first thread's head that links the
        # thread's tail, which closes a cycle.
        last = ev.pop()
        head = self.threads[0][0]
        tail = self.threads[0][-1]
        j = next(i for i, e in enumerate(ev) if e[ID] == head)
        w.back_edge = (
            head,
            ev[j][VF],
            ev[j][VT],
            last[REC],
            ev[j][TYPE],
            dict(ev[j][DATA]),
            list(ev[j][LINKS]) + [tail],
            "main",
            1.0,
        )
        for e in ev:
            avf.append(e[VF])
            avt.append(e[VT])
            arec.append(e[REC])
        # Aware datetimes, shared by every contender as its input.
        w.events = [(e[ID], to_dt(e[VF]), to_dt(e[VT]), to_dt(e[REC])) + e[4:] for e in ev]
        b = w.back_edge
        w.back_edge = (b[0], to_dt(b[1]), to_dt(b[2]), to_dt(b[3])) + b[4:]
        w.branch_ops = (
            [("refute", b) for b in REFUTED] + [("promote", b) for b in PROMOTED] + [("prune", b) for b in PRUNED]
        )
        if not w.thread_tails:  # tiny sizes: fall back to the longest open thread
            t = max(range(len(self.threads)), key=lambda i: len(self.threads[i]))
            w.thread_heads, w.thread_tails = [self.threads[t][0]], [self.threads[t][-1]]
        return w


def generate(n: int, seed: int = 20240101, shape: str = "tail") -> Workload:
    w = _Gen(n, seed, shape).run()
    w.seed = seed
    return w


@dataclass
class Queries:
    get_ids: list
    as_ofs: list  # aware datetimes: "now" (end of load), median, 10th percentile
    windows: dict  # label -> list of (start, end) datetimes
    anc_starts: list
    desc_starts: list
    allen_sources: list
    explain_targets: list


def make_queries(w: Workload, seed: int = 7) -> Queries:
    rnd = random.Random(seed + w.n)
    load = w.load
    ids = [e[ID] for e in load]
    get_ids = [ids[rnd.randrange(len(ids))] if rnd.random() >= 0.1 else f"unknown-{i}" for i in range(200)]
    recs = sorted(w.rec[: w.n])
    as_ofs = [to_dt(w.rec_end), to_dt(recs[len(recs) // 2]), to_dt(recs[len(recs) // 10])]
    span = w.n * SEC
    windows = {}
    for label, width in WINDOW_WIDTHS:
        lst = []
        for _ in range(200):
            s = T0 + rnd.randrange(max(1, span - width))
            lst.append((to_dt(s), to_dt(s + width)))
        windows[label] = lst
    tails = list(w.thread_tails)
    heads = list(w.thread_heads)
    rnd.shuffle(tails)
    rnd.shuffle(heads)
    main_ids = [e[ID] for e in load if e[BRANCH] == "main" and e[ID].startswith("t")]
    allen = [main_ids[rnd.randrange(len(main_ids))] for _ in range(50)]
    return Queries(get_ids, as_ofs, windows, tails[:50], heads[:50], allen, tails[:50])
