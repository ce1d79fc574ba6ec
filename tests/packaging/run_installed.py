"""Run by the interpreter of a fresh virtual environment that holds one installed wheel: one run
through `answer()` and one through `zorv-docs --json`, each against the scripted endpoint of the
Python suite on 127.0.0.1. Prints what the test (test_wheel.py) checks as one JSON object.

    VENV/bin/python run_installed.py DOCS_DIR
"""

import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from scripted_endpoint import ScriptedEndpoint, text_reply, tool_reply  # noqa: E402

import zorv_docs  # noqa: E402

FINAL = json.dumps({"answer": "Run quill setup once.", "related_documents": ["guide/install.md"]})


def script():
    return [tool_reply([("docs_read", {"path": "guide/install.md"})], prompt_tokens=300, completion_tokens=12),
            text_reply(FINAL, prompt_tokens=400, completion_tokens=30)]


def main() -> None:
    docs = sys.argv[1]
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_DOCS_")}
    with ScriptedEndpoint(script()) as endpoint:
        through_function = zorv_docs.answer("How do I install Quill?", docs, api_key="k",
                                            base_url=endpoint.base_url, model="test/model")
    program = Path(sys.executable).parent / "zorv-docs"
    with ScriptedEndpoint(script()) as endpoint:
        done = subprocess.run([str(program), "--json", "--docs", docs, "--api-key", "k", "--base-url",
                               endpoint.base_url, "--model", "test/model", "How do I install Quill?"],
                              capture_output=True, text=True, env=env, timeout=60)
    print(json.dumps({
        "module_file": zorv_docs.__file__,
        "core_file": sys.modules["zorv_docs._core"].__file__,
        "platlib": sysconfig.get_path("platlib"),
        "public_names": [name for name in dir(zorv_docs) if not name.startswith("__")],
        "function": through_function,
        "program": str(program),
        "program_status": done.returncode,
        "program_stdout": done.stdout,
        "program_stderr": done.stderr,
    }))


if __name__ == "__main__":
    main()
