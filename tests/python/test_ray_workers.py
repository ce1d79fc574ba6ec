"""The Ray batch's worker pool on a stand-in for Ray: how many questions a worker holds, and what
becomes of them when it dies or a run raises. (test_ray_batch.py kills real workers.)"""

import json
import sys
from dataclasses import dataclass, field

import pytest
import ray.exceptions as ray_exceptions


@pytest.fixture(scope="module")
def worker_pool():
    """The pool's class, imported for these tests only: a submodule imported stays an attribute of
    the package, whose names the surface test counts."""
    import zorv_docs
    from zorv_docs._ray_workers import WorkerPool

    yield WorkerPool
    delattr(zorv_docs, "_ray_workers")
    sys.modules.pop("zorv_docs._ray_workers")

DIED = ("no answer after 2 attempts: the worker running it died "
        "(ActorDiedError: The actor died unexpectedly before finishing this task.)")


@dataclass
class Sent:
    actor: int
    number: int


@dataclass
class FakeRay:
    """Answers the oldest question in flight at each wait. `fate(actor, number, attempt)` says what
    happens to it: "answer", "die" (the actor dies, failing everything it holds) or "raise" (the
    run raises inside a worker that lives on)."""

    fate: object
    sent: list = field(default_factory=list)
    in_flight: dict = field(default_factory=dict)  # ref -> Sent, oldest first
    dead: set = field(default_factory=set)
    killed: list = field(default_factory=list)
    most_held: dict = field(default_factory=dict)  # actor -> most questions it held at once
    attempts: dict = field(default_factory=dict)  # number -> attempts so far
    outcomes: dict = field(default_factory=dict)  # ref -> the line, or the exception to raise

    def submit(self, actor, number):
        ref = object()
        self.sent.append(Sent(actor, number))
        self.in_flight[ref] = Sent(actor, number)
        held = sum(1 for s in self.in_flight.values() if s.actor == actor)
        self.most_held[actor] = max(self.most_held.get(actor, 0), held)
        if actor in self.dead:
            self.outcomes[ref] = ray_exceptions.ActorDiedError()
        return ref

    def wait(self, refs, num_returns, timeout):
        ref = next(r for r in refs if r in self.outcomes) if any(r in self.outcomes for r in refs) else refs[0]
        if ref not in self.outcomes:
            sent = self.in_flight[ref]
            self.attempts[sent.number] = self.attempts.get(sent.number, 0) + 1
            fate = self.fate(sent.actor, sent.number, self.attempts[sent.number])
            if fate in ("die", "die_as_task_error"):
                self.dead.add(sent.actor)
                for other, held in self.in_flight.items():
                    if held.actor == sent.actor:
                        death = ray_exceptions.ActorDiedError()
                        # Ray may also report a death as a task error whose cause is the death.
                        wrapped = ray_exceptions.RayTaskError("answer", "", death)
                        self.outcomes[other] = death if fate == "die" else wrapped
            elif fate == "raise":
                try:
                    raise ValueError("the run blew up")
                except ValueError as error:
                    self.outcomes[ref] = ray_exceptions.RayTaskError("answer", "", error)
            else:
                self.outcomes[ref] = json.dumps({"line": sent.number, "error": None, "actor": sent.actor})
        return [ref], []

    def get(self, ref):
        self.in_flight.pop(ref)
        outcome = self.outcomes.pop(ref)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    def kill(self, actor):
        self.killed.append(actor.id)
        self.dead.add(actor.id)


class FakeActor:
    def __init__(self, ray, actor_id):
        self.id = actor_id
        self.answer = self
        self._ray = ray

    def remote(self, number, text):
        return self._ray.submit(self.id, number)


def run_pool(worker_pool, fate, questions=8, workers=2, slots=2):
    ray = FakeRay(fate)
    made = []

    def make_actor():
        made.append(FakeActor(ray, len(made)))
        return made[-1]

    def failed_line(number, text, error, elapsed_ms):
        return json.dumps({"line": number, "error": error})

    pool = worker_pool(ray, make_actor, workers, slots, failed_line)
    pool.add((n, f"Question {n}?") for n in range(1, questions + 1))
    lines, notices = {}, []
    while pool.busy():
        ended, said = pool.step(timeout=0)
        notices += said
        for number, line in ended:
            assert number not in lines, f"line {number} ended twice"
            lines[number] = json.loads(line)
    return ray, made, lines, notices


def dies_on(number, times, how="die"):
    return lambda actor, n, attempt: how if n == number and attempt <= times else "answer"


@pytest.mark.parametrize("fate, slots, errors, actors_made", [
    pytest.param(lambda actor, n, attempt: "answer", 2, {}, 2, id="no-faults"),
    # The worker dies holding question 3 and another: both are asked again, on the other worker or
    # the one that took its place, and answered.
    pytest.param(dies_on(3, 1), 2, {}, 3, id="a-worker-dies-once"),
    pytest.param(dies_on(3, 1, "die_as_task_error"), 2, {}, 3, id="a-death-reported-as-a-task-error"),
    # One question a worker, so that only question 3 is on the second worker to die.
    pytest.param(dies_on(3, 2), 1, {3: DIED}, 4, id="the-retry-dies-too"),
    pytest.param(lambda actor, n, attempt: "raise" if n == 5 and attempt == 1 else "answer", 2, {}, 2,
                 id="a-run-raises-once"),
    pytest.param(lambda actor, n, attempt: "raise" if n == 5 else "answer", 2,
                 {5: "no answer after 2 attempts: the run failed in its worker (ValueError: the run blew up)"}, 2,
                 id="a-run-raises-twice"),
])
def test_each_question_ends_once_and_a_fault_costs_only_what_was_in_flight(worker_pool, fate, slots, errors,
                                                                          actors_made):
    ray, made, lines, notices = run_pool(worker_pool, fate, slots=slots)
    assert sorted(lines) == list(range(1, 9))
    assert {n: line["error"] for n, line in lines.items() if line["error"]} == errors
    assert len(made) == actors_made
    assert max(ray.most_held.values()) == slots
    asked = [s.number for s in ray.sent]
    for number in range(1, 9):
        assert 1 <= asked.count(number) <= 2
        tried_on = [s.actor for s in ray.sent if s.number == number]
        # A retry after a death goes to a live worker, never back to the dead one.
        assert not (len(tried_on) == 2 and tried_on[0] in ray.dead and tried_on[1] == tried_on[0])
    # Only the questions the dead worker held were asked again.
    died_holding = [number for number in range(1, 9) if asked.count(number) == 2]
    if fate(0, 3, 1) in ("die", "die_as_task_error"):
        assert 3 in died_holding and len(died_holding) <= slots * (actors_made - 2)
        assert any(notice.startswith("a worker died (") for notice in notices)
        assert any(notice.startswith("line 3: the worker running it died") for notice in notices)


def test_with_every_worker_dead_and_none_to_replace_them_the_rest_fail(worker_pool):
    # Every question kills its worker: two workers, two replacements, then none.
    ray, made, lines, _ = run_pool(worker_pool, lambda actor, n, attempt: "die", questions=6, workers=2, slots=1)
    assert len(made) == 4
    assert sorted(lines) == list(range(1, 7))
    assert all(line["error"] for line in lines.values())
    assert any(line["error"] == "no worker is left to ask it: every worker died" for line in lines.values())
    assert len(ray.sent) <= 2 * 6
