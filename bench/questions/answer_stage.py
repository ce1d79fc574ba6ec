#!/usr/bin/env python3
"""The reading aid's answer stage alone: the model asked to answer from the passages the aid shows.

The passages each question of a set is answered from are found once without a model (as
`shown_passages.py` finds them: the set's tree indexed, a stand-in writing the recorded search
words) and kept in a file; each later run asks the model only for the answers, with the aid's own
request, checks and second requests, and prints per question whether the answer is right, cites an
answering document, states something wrong, or is "not found" with the answer shown. A change to
how the model is asked or how its reply is checked is measured in a few minutes a set, on the same
passages for every version, before a whole run (`run_questions.py`) measures it end to end.

    python3 bench/questions/answer_stage.py --set quill,git --passages /tmp/passages.json

The first run over a set writes its passages into the --passages file; later runs read them (delete
the file when the retrieval changes). The model is the local one (`scripts/local_model.py install`),
or any OpenAI-compatible server with --base-url and --model. Needs the package and the
local-embeddings extra on the path; exit status 0.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import re
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from run_questions import SETS, load_questions  # noqa: E402
from shown_passages import StandIn  # noqa: E402

import zorv_docs  # noqa: E402
from zorv_docs.local import Adapter, AdapterServer, embedder, pinned  # noqa: E402
from zorv_docs.local.library import Library  # noqa: E402
from zorv_docs.local.next_step import AskForAnswer  # noqa: E402
from zorv_docs.local.passages import Passage  # noqa: E402
from zorv_docs.local.upstream import Upstream  # noqa: E402
from zorv_docs.local.view import NOT_FOUND, shown_passages  # noqa: E402


class AnswerRecorder(Adapter):
    """The aid, keeping the first answer request's step (question and passages) instead of asking."""

    step: AskForAnswer | None = None

    def answer(self, step: AskForAnswer):
        self.step = self.step or step
        return super().answer(AskForAnswer(step.question))  # no passages: not found, no model call


def captured_steps(name: str, search_words: dict[str, str], model: embedder.Embedder | None) -> list[dict]:
    questions_file, docs = SETS[name]
    library = Library(embedder=model)
    library.add(str(docs()))
    steps = []
    for question in load_questions(questions_file):
        aid = AnswerRecorder(StandIn(search_words.get(question.question, "")), library)  # type: ignore[arg-type]
        with AdapterServer(aid, model="stand-in") as adapter:
            zorv_docs.answer(question.question, str(docs()), api_key="local", base_url=adapter.base_url,
                             model="stand-in")
        passages = aid.step.passages if aid.step else []
        steps.append({"number": question.number, "question": question.question, "expect": question.expect,
                      "source": question.source, "passages": [dataclasses.asdict(p) for p in passages]})
    return steps


def judged(item: dict, result: dict) -> dict:
    answer = result["answer"].strip()
    answerable = bool(item["source"])
    right = (all(re.search(e, answer, re.I) for e in item["expect"]) if answerable else answer == NOT_FOUND)
    cited = not answerable or bool(set(item["source"]) & set(result["related_documents"]))
    shown_text = shown_passages([Passage(**p) for p in item["passages"]])
    shown = answerable and all(re.search(e, shown_text, re.I) for e in item["expect"])
    return {"right": right, "right_and_cited": right and cited, "stated_wrong": not right and answer != NOT_FOUND,
            "not_found_shown": shown and answer == NOT_FOUND}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--set", default="quill", help="set names, comma-separated")
    parser.add_argument("--passages", type=Path, required=True, help="the file of captured passages")
    parser.add_argument("--search-words", type=Path, default=HERE / "model-search-words.json")
    parser.add_argument("--base-url", help="an OpenAI-compatible server's /v1 URL (default: the local model)")
    parser.add_argument("--model", default="", help="the model to ask at --base-url")
    args = parser.parse_args()
    names = args.set.split(",")
    unknown = [name for name in names if name not in SETS]
    if unknown:
        parser.error(f"unknown set {', '.join(unknown)}; choose among {', '.join(sorted(SETS))}")
    captured = json.loads(args.passages.read_text()) if args.passages.exists() else {}
    missing = [name for name in names if name not in captured]
    if missing:
        words = json.loads(args.search_words.read_text())
        model, _ = embedder.load()
        for name in missing:
            print(f"finding the passages of {name} ...", flush=True)
            captured[name] = captured_steps(name, words, model)
        args.passages.write_text(json.dumps(captured))
    if args.base_url:
        ask(Upstream(args.base_url, args.model), captured, names)
    else:
        with pinned.serve_model() as (url, model):
            ask(Upstream(url, model), captured, names)
    return 0


def ask(upstream: Upstream, captured: dict, names: list[str]) -> None:
    totals: dict[str, int] = {}
    started = time.monotonic()
    for name in names:
        for item in captured[name]:
            step = AskForAnswer(item["question"], [Passage(**p) for p in item["passages"]])
            result = json.loads(Adapter(upstream).answer(step).text)
            marks = judged(item, result)
            for key, value in marks.items():
                totals[key] = totals.get(key, 0) + value
            flags = "".join(mark if marks[key] else "-" for key, mark in
                            (("right", "R"), ("right_and_cited", "C"), ("stated_wrong", "W"), ("not_found_shown", "N")))
            print(f"{name:<7} {item['number']:>3}  {flags}  {result['answer'][:110]!r}", flush=True)
    print(f"{sum(len(captured[name]) for name in names)} questions in {time.monotonic() - started:.0f} s: "
          + ", ".join(f"{key.replace('_', ' ')} {value}" for key, value in totals.items()))


if __name__ == "__main__":
    sys.exit(main())
