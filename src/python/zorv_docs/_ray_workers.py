"""The Ray actors of a batch, and what happens when one dies.

Questions go to an actor only as it has a free slot (`jobs_per_worker` each), so a worker that dies
(killed, out of memory, its node gone) holds no more than the questions it was running. Those come
back as errors: each is asked once more on another worker (the dead one is gone; a new actor takes
its place), and a question whose second attempt fails too gets a failed output line that names the
cause. An error raised by the run itself inside a healthy worker is retried the same way, on any
worker. Every question thus gets its line, and the batch goes on.
"""

from __future__ import annotations

import time
from collections import deque
from dataclasses import dataclass
from typing import Callable, Iterable

ATTEMPTS = 2
# Error text kept of one failed attempt: Ray's messages run to many lines of ids and advice.
_CAUSE_CHARS = 300


def _is_worker_death(error: BaseException) -> bool:
    """Whether a task's failure is its worker's death, whichever way Ray reports it: as the
    actor's own error, as a crashed worker, or as a task error whose cause is one of those."""
    import ray.exceptions

    deaths = (ray.exceptions.RayActorError, ray.exceptions.WorkerCrashedError)
    return isinstance(error, deaths) or isinstance(getattr(error, "cause", None), deaths)


@dataclass
class _Question:
    number: int
    text: str
    attempt: int = 1
    started: float = 0.0  # when its first attempt was sent (time.monotonic())


@dataclass
class _Running:
    question: _Question
    worker: int


def describe(error: BaseException) -> str:
    """An attempt's failure in one line: the error's class and the first line of its message (for
    an error the run raised in its worker, the run's own error)."""
    import ray.exceptions

    cause = error
    if isinstance(error, ray.exceptions.RayTaskError) and getattr(error, "cause", None) is not None:
        cause = error.cause
    first = next((line.strip() for line in str(cause).splitlines() if line.strip()), "")
    text = f"{type(cause).__name__}: {first}" if first else type(cause).__name__
    return text if len(text) <= _CAUSE_CHARS else text[:_CAUSE_CHARS - 3] + "..."


class WorkerPool:
    """Runs questions on Ray actors made by `make_actor()`, `jobs_per_worker` at a time on each,
    replacing an actor that dies (at most `workers` times in all, so that something that kills
    every worker cannot start workers forever). `failed_line(number, text, error, elapsed_ms)`
    makes the output line of a question that got no answer."""

    def __init__(self, ray, make_actor: Callable[[], object], workers: int, jobs_per_worker: int,
                 failed_line: Callable[[int, str, str, int], str]):
        self._ray = ray
        self._make_actor = make_actor
        self._slots = jobs_per_worker
        self._failed_line = failed_line
        self._actors: dict[int, object] = {}
        self._busy: dict[int, int] = {}
        self._next_id = 0
        self._replacements_left = workers
        for _ in range(workers):
            self._start_worker()
        self._waiting: deque[_Question] = deque()
        # Questions to ask again, in the order their attempts failed: they go before the waiting
        # ones, having waited longest, and the output is held back until they end.
        self._retries: deque[_Question] = deque()
        self._running: dict[object, _Running] = {}

    def add(self, lines: Iterable[tuple[int, str]]) -> None:
        self._waiting.extend(_Question(number, text) for number, text in lines)

    def busy(self) -> bool:
        return bool(self._waiting or self._retries or self._running)

    def step(self, timeout: float) -> tuple[list[tuple[int, str]], list[str]]:
        """Sends what free slots can take and waits up to `timeout` seconds for a question to end.
        Returns the output lines of the questions that ended, as (input line number, line), and
        notices for the reader (a worker died, a question is asked again)."""
        self._dispatch()
        if not self._running:
            return self._fail_waiting("no worker is left to ask it: every worker died"), []
        ready, _ = self._ray.wait(list(self._running), num_returns=1, timeout=timeout)
        ended: list[tuple[int, str]] = []
        notices: list[str] = []
        for ref in ready:
            running = self._running.pop(ref)
            if running.worker in self._busy:
                self._busy[running.worker] -= 1
            try:
                ended.append((running.question.number, self._ray.get(ref)))
            except Exception as error:  # noqa: BLE001 - any failure of an attempt is the question's
                ended.extend(self._attempt_failed(running, error, notices))
        return ended, notices

    def stop(self) -> None:
        for actor in self._actors.values():
            self._ray.kill(actor)
        self._actors.clear()

    def _start_worker(self) -> None:
        self._actors[self._next_id] = self._make_actor()
        self._busy[self._next_id] = 0
        self._next_id += 1

    def _dispatch(self) -> None:
        while self._retries or self._waiting:
            free = [worker for worker in self._actors if self._busy[worker] < self._slots]
            if not free:
                return
            worker = min(free, key=lambda w: self._busy[w])
            question = (self._retries or self._waiting).popleft()
            if question.attempt == 1:
                question.started = time.monotonic()
            ref = self._actors[worker].answer.remote(question.number, question.text)
            self._running[ref] = _Running(question, worker)
            self._busy[worker] += 1

    def _attempt_failed(self, running: _Running, error: BaseException, notices: list[str]) -> list[tuple[int, str]]:
        import ray.exceptions

        if isinstance(error, ray.exceptions.RayTaskError) and not _is_worker_death(error):
            cause = f"the run failed in its worker ({describe(error)})"
        else:
            cause = f"the worker running it died ({describe(error)})"
            self._lose_worker(running.worker, describe(error), notices)
        question = running.question
        if question.attempt < ATTEMPTS:
            question.attempt += 1
            self._retries.append(question)
            notices.append(f"line {question.number}: {cause}; asked again")
            return []
        elapsed_ms = int((time.monotonic() - question.started) * 1000)
        error_text = f"no answer after {ATTEMPTS} attempts: {cause}"
        return [(question.number, self._failed_line(question.number, question.text, error_text, elapsed_ms))]

    def _lose_worker(self, worker: int, cause: str, notices: list[str]) -> None:
        actor = self._actors.pop(worker, None)
        if actor is None:
            return  # one of its other questions told already
        self._busy.pop(worker, None)
        try:
            self._ray.kill(actor)
        except Exception:  # noqa: BLE001 - it is gone either way
            pass
        if self._replacements_left > 0:
            self._replacements_left -= 1
            self._start_worker()
            notices.append(f"a worker died ({cause}); another takes its place")
        else:
            notices.append(f"a worker died ({cause}); {len(self._actors)} left")

    def _fail_waiting(self, why: str) -> list[tuple[int, str]]:
        ended = []
        while self._retries or self._waiting:
            question = (self._retries or self._waiting).popleft()
            elapsed_ms = int((time.monotonic() - question.started) * 1000) if question.started else 0
            ended.append((question.number, self._failed_line(question.number, question.text, why, elapsed_ms)))
        return ended
