"""`python -m zorv_docs.mcp`: the same program as `zorv-docs-mcp`."""

import sys

from .cli import main

sys.exit(main())
