"""The installed wheel every test of a wheel uses, and a closing account of the sizes and install
times of the wheels tested."""

import subprocess
import time

import pytest

from wheel_support import ACCOUNT, Installed, clean_env, find_python, python_version_of, wheels_under_test

WHEELS = wheels_under_test()


@pytest.fixture(scope="session", params=WHEELS or [None], ids=lambda w: w.name if w else "no-wheel")
def installed(request, tmp_path_factory) -> Installed:
    """Each wheel under test in a fresh virtual environment of its Python, installed as a user
    would, without a package index."""
    wheel = request.param
    if wheel is None:
        pytest.skip("no wheel to test: run `make wheels` (or set ZORV_WHEELS)")
    assert wheel.is_file(), f"{wheel} does not exist"
    version = python_version_of(wheel)
    root = tmp_path_factory.mktemp(f"venv-{version}")
    venv = root / "venv"
    subprocess.run([find_python(version), "-m", "venv", str(venv)], check=True, env=clean_env())
    started = time.monotonic()
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet", "--no-index",
                    "--disable-pip-version-check", str(wheel)], check=True, env=clean_env(), cwd=root)
    seconds = time.monotonic() - started
    ACCOUNT.append((wheel.name, wheel.stat().st_size // 1024, seconds))
    return Installed(wheel, venv, venv / "lib" / f"python{version}" / "site-packages", seconds)


def pytest_terminal_summary(terminalreporter):
    if not ACCOUNT:
        return
    terminalreporter.section("wheels: size, and install time into a fresh venv with --no-index")
    for name, kib, seconds in ACCOUNT:
        terminalreporter.write_line(f"{name}  {kib / 1024:.1f} MiB  installed in {seconds:.1f} s")
