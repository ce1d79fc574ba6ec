"""The wheels under test, and the interpreters that install them."""

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# Filled by the tests, printed at the end: (wheel name, size in KiB, install seconds).
ACCOUNT: list[tuple[str, int, float]] = []


def wheels_under_test() -> list[Path]:
    """ZORV_WHEELS (paths separated by spaces) when set, else every wheel in dist/."""
    listed = os.environ.get("ZORV_WHEELS", "").split()
    if listed:
        return [Path(path).resolve() for path in listed]
    return sorted((REPO / "dist").glob("zorv_docs-*.whl"))


def python_version_of(wheel: Path) -> str:
    """"3.11" for a wheel tagged cp311."""
    match = re.search(r"-cp(\d)(\d+)-", wheel.name)
    assert match, f"no CPython tag in {wheel.name}"
    return f"{match.group(1)}.{match.group(2)}"


def find_python(version: str) -> str:
    """The interpreter of version X.Y, found as scripts/wheels.sh finds it."""
    done = subprocess.run(["bash", "-c", f'source <(sed -n "/^find_python()/,/^}}/p" scripts/wheels.sh); '
                                         f'find_python {version}'],
                          cwd=REPO, capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(done.stderr.strip())
    return done.stdout.strip()


@dataclass
class Installed:
    wheel: Path
    venv: Path
    site: Path  # the venv's site-packages
    seconds: float


def clean_env() -> dict:
    """The environment without anything that would point the loader or Python at the build, nor
    the TLS library at CA certificates of the caller's choosing."""
    drop = {"LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "SSL_CERT_FILE", "SSL_CERT_DIR",
            "CURL_CA_BUNDLE"}
    return {k: v for k, v in os.environ.items() if k not in drop and not k.startswith("ZORV_DOCS_")}
