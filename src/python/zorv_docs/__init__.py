# Grounded answers, with the documents that support them, from one directory of documentation.
#
# The package's surface is one function, `answer`, implemented in the extension module
# `zorv_docs._core` and re-exported here; pure-Python modules of the package sit beside it. The
# package carries no documentation text of its own (no docstrings): what it says to a reader is
# in these comments and in the README.

from ._core import answer
# The front ends' way to `_core`, loaded here (it needs nothing beyond the standard library until a
# run goes to a worker thread) so that importing a front end never adds it to the package's names.
from . import _bridge

# The function belongs to the package for help(), pickling and error messages, not to the private
# extension module; and neither private module is part of the package's namespace.
answer.__module__ = __name__
del _core  # noqa: F821 (bound by the import system when ._core was loaded)
del _bridge

__all__ = ["answer"]
