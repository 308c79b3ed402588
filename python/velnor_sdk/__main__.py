"""``python -m velnor_sdk``: the ``velnor`` command line."""

import sys

from .cli import main

sys.exit(main())
