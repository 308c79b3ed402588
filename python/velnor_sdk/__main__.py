"""``python -m velnor_sdk COMMAND ...``: the package's command line."""

from __future__ import annotations

import sys


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args and args[0] == "replay":
        from . import replay

        return replay.main(args[1:])
    print("usage: python -m velnor_sdk replay TRANSCRIPT [options]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
