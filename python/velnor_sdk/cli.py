"""The ``velnor`` command line: run, check, replay and view.

Exit status: 0 success, 1 the agent failed or a check failed, 2 usage error
(or an agent that would not start), 130 interrupted.
"""

from __future__ import annotations

import argparse
import importlib
import sys
from collections.abc import Sequence

USAGE_ERROR = 2
INTERRUPTED = 130


def _split_command(argv: list[str]) -> tuple[list[str], list[str]]:
    """Options before ``--``, the agent's command line after it."""
    if "--" in argv:
        at = argv.index("--")
        return argv[:at], argv[at + 1:]
    return argv, []


def _parser() -> argparse.ArgumentParser:
    from . import check, run

    parser = argparse.ArgumentParser(
        prog="velnor", description="Drive, check and inspect ACP coding agents.",
        epilog="Exit status: 0 success, 1 the agent failed or refused (or a check failed), "
        "2 usage error or an agent that would not start, 130 interrupted.")
    commands = parser.add_subparsers(dest="subcommand", metavar="COMMAND")
    run_parser = commands.add_parser(
        "run", help="stream turns of an agent to the terminal",
        usage="velnor run [options] -- AGENT [ARGS...]")
    run.add_arguments(run_parser)
    check_parser = commands.add_parser(
        "check", help="run a conformance suite against an agent",
        usage="velnor check [--json] [--timeout S] -- AGENT [ARGS...]")
    check.add_arguments(check_parser)
    commands.add_parser("replay", help="replay a recorded transcript (velnor replay --help)",
                        add_help=False)
    view_parser = commands.add_parser(
        "view", help="write a transcript as one self-contained HTML page")
    view_parser.add_argument("transcript", help="the transcript (JSON Lines)")
    view_parser.add_argument("-o", "--output", required=True, metavar="PAGE",
                             help="the HTML file to write ('-' for standard output)")
    view_parser.add_argument("--title", help="the page's title")
    return parser


def _replay(args: list[str]) -> int:
    try:
        module = importlib.import_module("velnor_sdk.replay")
    except ModuleNotFoundError as error:
        if error.name != "velnor_sdk.replay":
            raise
        print("velnor: replay is not available in this installation", file=sys.stderr)
        return USAGE_ERROR
    return int(module.main(args))


def main(argv: Sequence[str] | None = None) -> int:
    args_list = list(sys.argv[1:] if argv is None else argv)
    try:
        # Everything after "replay" belongs to it, options included.
        if args_list[:1] == ["replay"]:
            return _replay(args_list[1:])
        options, command = _split_command(args_list)
        parser = _parser()
        try:
            args = parser.parse_args(options)
        except SystemExit as exit_:
            return int(exit_.code or 0) if isinstance(exit_.code, int) else USAGE_ERROR
        if args.subcommand is None:
            parser.print_help(sys.stderr)
            return USAGE_ERROR
        if args.subcommand in ("run", "check") and not command:
            print(f"velnor {args.subcommand}: give the agent's command line after '--', "
                  f"e.g. velnor {args.subcommand} -- my-agent --acp", file=sys.stderr)
            return USAGE_ERROR
        if args.subcommand == "check":
            from . import check
            return check.run_command(args, command)
        if args.subcommand == "run":
            from . import run
            return run.run_command(args, command)
        if args.subcommand == "view":
            from . import view
            return view.run_command(args)
        return USAGE_ERROR
    except KeyboardInterrupt:
        return INTERRUPTED
