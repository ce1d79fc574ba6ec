"""`python -m zorv_docs.local serve [--upstream URL --upstream-model NAME]`."""

import sys

from .serve import main

sys.exit(main())
