"""{{name}}: command-line entry point."""

import argparse
from typing import Optional, Sequence


def greet(name: str) -> str:
    return f"Hello, {name}!"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="{{slug}}", description="{{name}}")
    parser.add_argument("--name", default="world", help="who to greet")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    print(greet(args.name))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
