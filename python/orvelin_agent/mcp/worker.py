"""The one worker that owns the served memory.

Every use of the memory runs on a worker thread, one at a time, so that the event loop stays
free to answer pings, cancellations and other clients while a call runs: the store releases
the interpreter lock during long calls. A call whose request is cancelled has its cancel
token cancelled: a read stops at its next check, while a changing call ignores the token and
completes, commit included, so that it is never half applied. Either way the worker is free
again only once the call has returned.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TypeVar

import anyio
import orvelin

from orvelin_agent.mcp.memory import ServedMemory

__all__ = ["StoreWorker"]

T = TypeVar("T")


class StoreWorker:
    """Runs work on the served memory, one call at a time, off the event loop."""

    def __init__(self, memory: ServedMemory) -> None:
        self.memory = memory
        self._limiter = anyio.CapacityLimiter(1)

    async def run(self, work: Callable[[ServedMemory, orvelin.CancelToken], T]) -> T:
        """``work(memory, token)`` on the worker, once it is free.

        Cancelling the caller while it waits for the worker drops the work; cancelling it
        while the work runs cancels the token and waits for the work to return.
        """
        async with self._limiter:
            token = orvelin.CancelToken()
            returned: list[T] = []
            raised: list[Exception] = []

            async def on_thread() -> None:
                # Shielded: the thread cannot be abandoned, and the worker is not free before
                # the call has returned.
                with anyio.CancelScope(shield=True):
                    try:
                        returned.append(await anyio.to_thread.run_sync(work, self.memory, token))
                    except Exception as err:
                        raised.append(err)
                waiting.cancel_scope.cancel()

            async with anyio.create_task_group() as waiting:
                waiting.start_soon(on_thread)
                try:
                    await anyio.sleep_forever()
                finally:
                    # Reached when the thread is done (nothing to stop then) or when the
                    # caller is cancelled: the read stops at its next check.
                    token.cancel()
            if raised:
                raise raised[0]
            return returned[0]
