"""Children that Ctrl-C reaches, however the tests were started."""

import signal


def default_sigint() -> None:
    """For `subprocess.Popen(preexec_fn=default_sigint)`: a test process started in the background
    of a shell without job control ignores SIGINT, its children inherit that, and Python then
    installs no handler of its own, so a test's SIGINT would go unnoticed. The child gets the
    default disposition back before it starts."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
