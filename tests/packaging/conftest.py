"""A closing account of the sizes and install times of the wheels tested."""

from wheel_support import ACCOUNT


def pytest_terminal_summary(terminalreporter):
    if not ACCOUNT:
        return
    terminalreporter.section("wheels: size, and install time into a fresh venv with --no-index")
    for name, kib, seconds in ACCOUNT:
        terminalreporter.write_line(f"{name}  {kib / 1024:.1f} MiB  installed in {seconds:.1f} s")
