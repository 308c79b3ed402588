"""``velnor view``: a transcript as one self-contained HTML page."""

from __future__ import annotations

import argparse


def run_command(args: argparse.Namespace) -> int:
    raise NotImplementedError
